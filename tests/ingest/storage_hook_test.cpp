// The storage hook against a real database file: what it stores, marks and
// logs for each publish, what it publishes to a real live feed, and what it
// hands back to the broker. Failures of the store are provoked with triggers
// created over a second connection.
#include "ingest/storage_hook.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "live/live_event.hpp"
#include "live/live_feed.hpp"
#include "store/store.hpp"
#include "base/logger.hpp"
#include "mqtt/core/hook.hpp"
#include "mqtt/protocol/packet.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using testing::Peer;
using testing::TempDir;
using testing::hexOf;
using testing::openOrFail;

// Collects the logger's lines without their time field, which changes from run
// to run.
class CapturedLog {
 public:
  explicit CapturedLog(base::Level min = base::Level::Info)
      : logger_(
            [this](std::string_view line) {
              std::lock_guard lock(mutex_);
              std::string text(line.substr(line.find(" level=") + 1));
              if (!text.empty() && text.back() == '\n') text.pop_back();
              lines_.push_back(std::move(text));
            },
            min) {}

  base::Logger& logger() { return logger_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  base::Logger logger_;
};

mqtt::Publish publish(std::string topic, std::string payload, mqtt::QoS qos = mqtt::QoS::AtLeastOnce) {
  mqtt::Publish pk;
  pk.topic = std::move(topic);
  pk.payload = mqtt::Payload(std::move(payload));
  pk.qos = qos;
  pk.packetID = qos == mqtt::QoS::AtMostOnce ? 0 : 42;
  return pk;
}

std::string fromHexText(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

constexpr const char* kThreeRecords =
    R"([{"ts":1000,"latlng":"52.5,13.4","sp":12,"239":1},)"
    R"({"ts":2000,"alt":34.5,"pwr":"12.5"},)"
    R"({"ts":3000,"sat":7}])";

class StorageHookTest : public ::testing::Test {
 protected:
  void SetUp() override { hook_ = std::make_shared<StorageHook>(store_, log_.logger()); }

  // Runs the hook and expects the packet back unchanged.
  void passesUnchanged(const mqtt::Publish& pk) {
    const auto out = hook_->onPublish(client_, pk);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, pk);
  }

  TempDir dir_;
  std::string path_ = dir_.file("rovelog.db");
  std::shared_ptr<Store> store_ = openOrFail(path_);
  Peer peer_{path_};
  CapturedLog log_;
  const mqtt::ClientInfo client_ = [] {
    mqtt::ClientInfo info;
    info.id = "dev-1";
    info.listener = "tls";
    info.remote = "127.0.0.1:40000";
    info.username = "fmc003";
    return info;
  }();
  std::shared_ptr<StorageHook> hook_;
};

TEST(IMEIFromTopic, TextBeforeTheFirstSlash) {
  struct Case {
    const char* topic;
    const char* imei;
  };
  const Case cases[] = {
      {"abc/def/ghi", "abc"},
      {"abc", "abc"},
      {"/x", ""},
      {"/", ""},
      {"", ""},
      {"abc/", "abc"},
      {"356307042441013/data", "356307042441013"},
      {"a b/c", "a b"},
      {"gerät/ä/ö", "gerät"},
      {"x//y", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(imeiFromTopic(c.topic), c.imei) << c.topic;
}

// The IMEI stands wherever the tracker's platform puts it; a level only counts
// when its check digit is right, so a 15-digit serial or counter is not taken.
TEST(IMEIFromTopic, FirstLevelThatIsAnIMEI) {
  struct Case {
    const char* topic;
    const char* imei;
  };
  const Case cases[] = {
      {"356307042441013/data", "356307042441013"},
      {"teltonika/356307042441013/data", "356307042441013"},
      {"$aws/things/356307042441013/shadow/update", "356307042441013"},
      {"fleet/a/b/c/356307042441013", "356307042441013"},
      {"teltonika/356307042441014/data", "teltonika"},  // check digit wrong
      {"teltonika/35630704244101/data", "teltonika"},   // 14 digits
      {"864636060000001/data", "864636060000001"},      // first level as before, IMEI or not
      {"490154203237518/356307042441013", "490154203237518"},  // the first of two
      {"864636060000001/356307042441013", "356307042441013"},  // an IMEI beats a first level that is none
      {"/356307042441013", "356307042441013"},
      {"x//356307042441013/", "356307042441013"},
      {"356307042441013", "356307042441013"},
  };
  for (const Case& c : cases) EXPECT_EQ(imeiFromTopic(c.topic), c.imei) << c.topic;
}

TEST_F(StorageHookTest, DeclaresThePublishEventOnly) {
  EXPECT_EQ(hook_->id(), "sqlite-storage");
  EXPECT_TRUE(hook_->provides(mqtt::HookEvent::Publish));
  EXPECT_FALSE(hook_->provides(mqtt::HookEvent::ConnectAuthenticate));
  EXPECT_FALSE(hook_->provides(mqtt::HookEvent::ACLCheck));
  EXPECT_TRUE(hook_->init().has_value());
}

TEST_F(StorageHookTest, ValidPayloadIsStoredDecodedAndMarked) {
  passesUnchanged(publish("356307042441013/data", kThreeRecords));

  EXPECT_EQ(peer_.query("SELECT topic, imei, typeof(payload), CAST(payload AS TEXT), parsed FROM raw_messages"),
            (Peer::Rows{{"356307042441013/data", "356307042441013", "blob", kThreeRecords, "1"}}));
  EXPECT_EQ(peer_.query("SELECT raw_id, imei, ts, lat, lon, alt, speed, sats FROM records ORDER BY id"),
            (Peer::Rows{{"1", "356307042441013", "1000", "52.5", "13.4", "NULL", "12.0", "NULL"},
                        {"1", "356307042441013", "2000", "NULL", "NULL", "34.5", "NULL", "NULL"},
                        {"1", "356307042441013", "3000", "NULL", "NULL", "NULL", "NULL", "7"}}));
  EXPECT_EQ(peer_.query("SELECT r.ts, io.io_key, io.value FROM record_io io JOIN records r ON r.id = io.record_id "
                        "ORDER BY r.ts, io.io_key"),
            (Peer::Rows{{"1000", "239", "1"}, {"2000", "pwr", "12.5"}}));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "level=INFO msg=\"Datensaetze gespeichert\" imei=356307042441013 "
                              "topic=356307042441013/data anzahl=3"}));
}

TEST_F(StorageHookTest, EveryTopicQosAndFlagIsStoredWithTheIMEIOfItsTopic) {
  struct Case {
    const char* topic;
    mqtt::QoS qos;
    bool retain;
    const char* imei;
  };
  const Case cases[] = {
      {"abc/def/ghi", mqtt::QoS::AtMostOnce, false, "abc"},
      {"abc", mqtt::QoS::AtLeastOnce, true, "abc"},
      {"/x", mqtt::QoS::ExactlyOnce, false, ""},
      {"not-an-imei/anything", mqtt::QoS::AtLeastOnce, false, "not-an-imei"},
  };
  for (const Case& c : cases) {
    mqtt::Publish pk = publish(c.topic, R"({"ts":5})", c.qos);
    pk.retain = c.retain;
    passesUnchanged(pk);
  }
  EXPECT_EQ(peer_.query("SELECT topic, imei, parsed FROM raw_messages ORDER BY id"),
            (Peer::Rows{{"abc/def/ghi", "abc", "1"}, {"abc", "abc", "1"}, {"/x", "", "1"},
                        {"not-an-imei/anything", "not-an-imei", "1"}}));
  // The record carries the same IMEI as its raw message, the empty one included.
  EXPECT_EQ(peer_.query("SELECT r.imei FROM records r JOIN raw_messages m ON m.id = r.raw_id "
                        "WHERE r.imei IS m.imei ORDER BY r.id"),
            (Peer::Rows{{"abc"}, {"abc"}, {""}, {"not-an-imei"}}));
  EXPECT_EQ(log_.lines().at(2), "level=INFO msg=\"Datensaetze gespeichert\" imei=\"\" topic=/x anzahl=1");
}

TEST_F(StorageHookTest, UndecodablePayloadsAreStoredUnmarkedWithoutAnInfoLine) {
  struct Case {
    const char* name;
    std::string payload;
    const char* err;  // the decoder's message in the DEBUG line, empty: not compared
  };
  const Case cases[] = {
      {"empty", "", "\"leerer Payload\""},
      {"blanks only", " \n\t", "\"leerer Payload\""},
      {"not JSON", "hello tracker", ""},
      {"binary", std::string("\x00\x01\xff\xfe", 4), ""},
      {"no ts", R"({"sp":3})", "\"keine AVL-Datensaetze im Payload gefunden\""},
  };
  CapturedLog debugLog(base::Level::Debug);
  auto verbose = std::make_shared<StorageHook>(store_, debugLog.logger());
  for (const Case& c : cases) {
    const mqtt::Publish pk = publish("111/x", c.payload);
    // The service logger (INFO) writes nothing for these.
    passesUnchanged(pk);
    const auto out = verbose->onPublish(client_, pk);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, pk) << c.name;
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});

  const auto debugLines = debugLog.lines();
  ASSERT_EQ(debugLines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string prefix = "level=DEBUG msg=\"Payload nicht als Codec-JSON parsebar\" topic=111/x err=";
    EXPECT_EQ(debugLines[i].substr(0, prefix.size()), prefix) << cases[i].name;
    if (*cases[i].err) {
      EXPECT_EQ(debugLines[i], prefix + cases[i].err) << cases[i].name;
    }
  }

  // Each publish twice (once per hook), every one stored as sent, none marked.
  const auto rows = peer_.query("SELECT typeof(payload), hex(payload), parsed FROM raw_messages ORDER BY id");
  ASSERT_EQ(rows.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], (std::vector<std::string>{"blob", hexOf(cases[i / 2].payload), "0"})) << cases[i / 2].name;
  }
  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), "0");
}

// A payload the answer taker takes (a tracker's answer to a command) is
// stored raw and goes no further: not decoded, not undecodable, not marked.
TEST_F(StorageHookTest, AnAnswerIsStoredRawAndHandedToTheAnswerTaker) {
  struct Taken {
    std::string imei, payload;
    std::int64_t rawID;
  };
  std::vector<Taken> taken;
  hook_->setAnswerTaker([&taken](std::string_view imei, std::string_view payload, std::int64_t rawID) {
    taken.push_back({std::string(imei), std::string(payload), rawID});
    return payload.starts_with("{\"RSP\"");
  });
  const std::string answer = R"({"RSP":"Ver:03.28"})";
  passesUnchanged(publish("356307042441013/data", answer));
  passesUnchanged(publish("356307042441013/data", "kein JSON"));
  passesUnchanged(publish("356307042441013/data", R"({"ts":1000,"sp":3})"));
  ASSERT_EQ(taken.size(), 3u);  // every stored publish is offered, once stored
  EXPECT_EQ((std::vector<std::string>{taken[0].imei, taken[0].payload}),
            (std::vector<std::string>{"356307042441013", answer}));
  EXPECT_EQ(peer_.query("SELECT id, parsed FROM raw_messages ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {std::to_string(taken[0].rawID), "0"}, {std::to_string(taken[1].rawID), "0"},
                {std::to_string(taken[2].rawID), "1"}}));
  EXPECT_EQ(hook_->stats().payloadsUndecodable.load(), 1u);  // "kein JSON" only
  EXPECT_EQ(hook_->stats().messagesStored.load(), 3u);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), "1");
}

// A payload that starts with the frame's zero bytes or a binary codec id goes
// to the binary decoder, which stores records like the JSON path does; its
// failures get a DEBUG line of their own.
TEST_F(StorageHookTest, BinaryPayloadsAreStoredLikeJSONAndTheirFailuresLogged) {
  // The maker's published Codec 8 example, as a frame and bare.
  const std::string frame = fromHexText(
      "000000000000003608010000016B40D8EA30010000000000000000000000000000000105021503010101425E0F01F10000601A014E00"
      "00000000000000010000C7CF");
  const std::string bare = frame.substr(8, frame.size() - 12);
  passesUnchanged(publish("356307042441013/data", frame));
  passesUnchanged(publish("356307042441013/data", bare));
  EXPECT_EQ(peer_.query("SELECT raw_id, ts, lat, lon, speed, sats, event_id, priority FROM records ORDER BY id"),
            (Peer::Rows{{"1", "1560161086000", "0.0", "0.0", "0.0", "0", "1", "1"},
                        {"2", "1560161086000", "0.0", "0.0", "0.0", "0", "1", "1"}}));
  EXPECT_EQ(peer_.query("SELECT group_concat(io_key || '=' || value, ' ') FROM "
                        "(SELECT * FROM record_io ORDER BY record_id, io_key) GROUP BY record_id"),
            (Peer::Rows{{"1=1 21=3 241=24602 66=24079 78=0"}, {"1=1 21=3 241=24602 66=24079 78=0"}}));
  EXPECT_EQ(peer_.query("SELECT parsed FROM raw_messages ORDER BY id"), (Peer::Rows{{"1"}, {"1"}}));
  const std::string stored = "level=INFO msg=\"Datensaetze gespeichert\" imei=356307042441013 "
                             "topic=356307042441013/data anzahl=1";
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{stored, stored}));

  struct Case {
    std::string payload;
    const char* line;
  };
  std::string badCrc = frame;
  badCrc.back() = '\xCE';
  const Case cases[] = {
      {badCrc, "msg=\"Payload nicht als Codec 8 parsebar\" topic=9/d err=\"CRC falsch: gesendet c7ce, berechnet c7cf\""},
      {std::string(4, '\0'),
       "msg=\"Payload nicht als Codec 8 parsebar\" topic=9/d err=\"Daten enden vorzeitig bei Byte 4: Datenlänge fehlt\""},
      {"\x8E", "msg=\"Payload nicht als Codec 8 parsebar\" topic=9/d "
               "err=\"Daten enden vorzeitig bei Byte 1: Anzahl der Datensätze fehlt\""},
      // Zero bytes short of the preamble are no frame: the JSON decoder's failure.
      {std::string(3, '\0'), nullptr},
  };
  CapturedLog debugLog(base::Level::Debug);
  auto verbose = std::make_shared<StorageHook>(store_, debugLog.logger());
  for (const Case& c : cases) ASSERT_TRUE(verbose->onPublish(client_, publish("9/d", c.payload)).has_value());
  const auto lines = debugLog.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].line) {
      EXPECT_EQ(lines[i], std::string("level=DEBUG ") + cases[i].line);
    } else {
      EXPECT_EQ(lines[i].rfind("level=DEBUG msg=\"Payload nicht als Codec-JSON parsebar\" topic=9/d err=", 0), 0u)
          << lines[i];
    }
  }
  EXPECT_EQ(peer_.value("SELECT count(*) FROM raw_messages WHERE topic = '9/d' AND parsed = 0"), "4");
  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), "2");
}

TEST_F(StorageHookTest, EmptyPayloadIsAZeroLengthBlobNotNull) {
  passesUnchanged(publish("123/retained-clear", "", mqtt::QoS::AtMostOnce));
  EXPECT_EQ(peer_.query("SELECT typeof(payload), length(payload), parsed FROM raw_messages"),
            (Peer::Rows{{"blob", "0", "0"}}));
}

TEST_F(StorageHookTest, OneRecordThatFailsToStoreLeavesTheOthersAndTheMark) {
  peer_.exec("CREATE TRIGGER refuse_ts BEFORE INSERT ON records WHEN NEW.ts = 2000 "
             "BEGIN SELECT RAISE(ABORT, 'kein Platz'); END");
  passesUnchanged(publish("356/data", kThreeRecords));

  EXPECT_EQ(peer_.query("SELECT ts FROM records ORDER BY id"), (Peer::Rows{{"1000"}, {"3000"}}));
  // The failed record's transaction left no IO value behind.
  EXPECT_EQ(peer_.query("SELECT io_key FROM record_io"), (Peer::Rows{{"239"}}));
  EXPECT_EQ(peer_.value("SELECT parsed FROM raw_messages"), "1");
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "level=ERROR msg=\"Datensatz konnte nicht gespeichert werden\" topic=356/data err=\"kein Platz\"",
                "level=INFO msg=\"Datensaetze gespeichert\" imei=356 topic=356/data anzahl=3"}));
}

TEST_F(StorageHookTest, EveryRecordFailingStillMarksAndCountsThemAll) {
  peer_.exec("CREATE TRIGGER refuse_all BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'nein'); END");
  passesUnchanged(publish("356/data", kThreeRecords));

  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), "0");
  EXPECT_EQ(peer_.value("SELECT count(*) FROM record_io"), "0");
  EXPECT_EQ(peer_.value("SELECT parsed FROM raw_messages"), "1");
  const std::string failed = "level=ERROR msg=\"Datensatz konnte nicht gespeichert werden\" topic=356/data err=nein";
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              failed, failed, failed,
                              "level=INFO msg=\"Datensaetze gespeichert\" imei=356 topic=356/data anzahl=3"}));
}

TEST_F(StorageHookTest, FailedMarkIsLoggedAndTheInfoLineStillFollows) {
  peer_.exec("CREATE TRIGGER refuse_mark BEFORE UPDATE OF parsed ON raw_messages "
             "BEGIN SELECT RAISE(ABORT, 'gesperrt'); END");
  passesUnchanged(publish("9/x", R"({"ts":1})"));

  EXPECT_EQ(peer_.value("SELECT parsed FROM raw_messages"), "0");
  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), "1");
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"level=ERROR msg=MarkParsed err=gesperrt",
                                                    "level=INFO msg=\"Datensaetze gespeichert\" imei=9 topic=9/x "
                                                    "anzahl=1"}));
}

// A message whose raw bytes could not be stored: at QoS 0 it goes on as usual;
// at QoS 1 and 2 the hook refuses it, so that it is not acknowledged and the
// tracker keeps it for another attempt.
TEST_F(StorageHookTest, FailedRawSaveRefusesOnlyAcknowledgedQos) {
  peer_.exec("CREATE TRIGGER refuse_raw BEFORE INSERT ON raw_messages BEGIN SELECT RAISE(ABORT, 'voll'); END");
  struct Case {
    mqtt::QoS qos;
    bool refused;
  };
  const Case cases[] = {
      {mqtt::QoS::AtMostOnce, false},
      {mqtt::QoS::AtLeastOnce, true},
      {mqtt::QoS::ExactlyOnce, true},
  };
  for (const Case& c : cases) {
    const mqtt::Publish pk = publish("77/data", kThreeRecords, c.qos);
    const auto out = hook_->onPublish(client_, pk);
    if (c.refused) {
      ASSERT_FALSE(out.has_value()) << static_cast<int>(c.qos);
      EXPECT_EQ(out.error().message, "voll");
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(*out, pk);
    }
  }
  // Nothing was decoded or stored.
  EXPECT_EQ(peer_.value("SELECT count(*) FROM raw_messages"), "0");
  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), "0");
  const std::string line = "level=ERROR msg=\"Rohdaten konnten nicht gespeichert werden\" topic=77/data err=voll";
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{line, line, line}));
}

TEST_F(StorageHookTest, ClosedStoreRefusesAcknowledgedQosAndPassesQos0) {
  ASSERT_TRUE(store_->Close().has_value());
  const mqtt::Publish qos0 = publish("1/a", R"({"ts":1})", mqtt::QoS::AtMostOnce);
  passesUnchanged(qos0);
  for (const auto qos : {mqtt::QoS::AtLeastOnce, mqtt::QoS::ExactlyOnce})
    EXPECT_FALSE(hook_->onPublish(client_, publish("1/a", R"({"ts":1})", qos)).has_value());

  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines)
    EXPECT_EQ(line.rfind("level=ERROR msg=\"Rohdaten konnten nicht gespeichert werden\" topic=1/a err=", 0), 0u)
        << line;
  EXPECT_EQ(peer_.value("SELECT count(*) FROM raw_messages"), "0");
}

TEST_F(StorageHookTest, PacketComesBackWithEveryFieldAsGiven) {
  mqtt::Publish pk = publish("356/data", R"({"ts":1,"sp":5})", mqtt::QoS::ExactlyOnce);
  pk.retain = true;
  pk.dup = true;
  pk.packetID = 65535;
  pk.properties.contentType = "application/json";
  pk.properties.messageExpiryInterval = 60;
  pk.properties.userProperties = {{"a", "1"}, {"a", "2"}};
  pk.properties.responseTopic = "reply/here";
  pk.properties.correlationData = std::string("\x00\x01", 2);
  passesUnchanged(pk);
}

TEST_F(StorageHookTest, SameMessageTwiceIsStoredTwice) {
  const mqtt::Publish pk = publish("42/data", R"({"ts":7,"evt":239})");
  passesUnchanged(pk);
  mqtt::Publish again = pk;
  again.dup = true;
  passesUnchanged(again);
  EXPECT_EQ(peer_.query("SELECT m.id, r.ts, r.event_id FROM raw_messages m JOIN records r ON r.raw_id = m.id "
                        "ORDER BY m.id"),
            (Peer::Rows{{"1", "7", "239"}, {"2", "7", "239"}}));
}

// The events a subscription has waiting, each as its id line and its data.
struct PulledEvent {
  std::int64_t id = 0;
  boost::json::object data;
  std::string text;  // the whole event as sent
};

std::vector<PulledEvent> pullEvents(live::Subscription& sub) {
  std::string out;
  const auto pulled = sub.pull(out, 1 << 20);
  EXPECT_TRUE(pulled == live::Subscription::Pull::Data || pulled == live::Subscription::Pull::Empty)
      << static_cast<int>(pulled);
  std::vector<PulledEvent> events;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find("\n\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "an event without its end: " << out.substr(start);
      break;
    }
    PulledEvent& e = events.emplace_back();
    e.text = out.substr(start, end + 2 - start);
    const std::size_t data = e.text.find("\ndata: ");
    EXPECT_TRUE(e.text.starts_with("id: ") && data != std::string::npos) << e.text;
    e.id = std::stoll(e.text.substr(4));
    e.data = boost::json::parse(e.text.substr(data + 7)).as_object();
    start = end + 2;
  }
  return events;
}

class StorageHookFeedTest : public StorageHookTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_->SetDeviceName("356307042441013", "Kran „Süd“"));
    hook_ = std::make_shared<StorageHook>(store_, log_.logger(), 1, feed_);
  }

  std::shared_ptr<live::Feed> feed_ =
      std::make_shared<live::Feed>([store = store_] { return store->DeviceNames(); });
  std::shared_ptr<live::Subscription> viewer_ = feed_->subscribe();
};

// Each stored record reaches the feed with the id its row got, its device and
// its device time, as the same event that a viewer catching up from the
// database gets for it: the record read back, with the device's name.
TEST_F(StorageHookFeedTest, StoredRecordsArePublishedWithTheirRowIDs) {
  passesUnchanged(publish("356307042441013/data", kThreeRecords));
  passesUnchanged(publish("teltonika/490154203237518/data", R"({"ts":4000,"latlng":"48.1,11.5","66":12850})"));

  const auto events = pullEvents(*viewer_);
  const auto rows = peer_.query("SELECT id, imei, ts FROM records ORDER BY id");
  ASSERT_EQ(events.size(), rows.size());
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PulledEvent& e = events[i];
    EXPECT_EQ(std::to_string(e.id), rows[i][0]) << i;
    EXPECT_EQ(boost::json::value_to<std::int64_t>(e.data.at("id")), e.id) << i;
    EXPECT_EQ(boost::json::value_to<std::string>(e.data.at("imei")), rows[i][1]) << i;
    EXPECT_EQ(std::to_string(boost::json::value_to<std::int64_t>(e.data.at("ts"))), rows[i][2]) << i;
  }
  EXPECT_EQ(events[0].data.at("name"), "Kran „Süd“");
  EXPECT_EQ(events[0].data.at("ignition"), true);
  EXPECT_EQ(events[0].data.at("lat"), 52.5);
  EXPECT_TRUE(events[3].data.at("name").is_null());
  EXPECT_EQ(events[3].data.at("voltage"), 12.85);

  const auto stored = store_->RecordsAfter(0, "", -1);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), events.size());
  const auto names = store_->DeviceNames();
  ASSERT_TRUE(names);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ScannedRecord& r = (*stored)[i];
    const auto name = names->find(r.IMEI);
    EXPECT_EQ(events[i].text,
              live::recordEventText(live::snapshotOf(r.recordID, r.IMEI, r.record),
                                    name == names->end() ? std::string() : name->second))
        << i;
  }
  EXPECT_EQ(feed_->eventsPublished(), 4u);
  EXPECT_TRUE(pullEvents(*viewer_).empty());
}

// Only what was stored is published: a record its transaction refused, a
// payload that holds no records and a message whose raw bytes could not be
// stored publish nothing.
TEST_F(StorageHookFeedTest, NothingIsPublishedThatWasNotStored) {
  struct Case {
    const char* name;
    const char* trigger;  // created before the publish, dropped after it
    std::string payload;
    std::vector<std::int64_t> publishedTS;
  };
  const Case cases[] = {
      {"every record stored", "", kThreeRecords, {1000, 2000, 3000}},
      {"the second record refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.ts = 2000 BEGIN SELECT RAISE(ABORT, 'nein'); END",
       kThreeRecords, {1000, 3000}},
      {"every record refused", "CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'nein'); END",
       kThreeRecords, {}},
      {"no records in the payload", "", "kein JSON", {}},
      {"the raw bytes refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON raw_messages BEGIN SELECT RAISE(ABORT, 'voll'); END", kThreeRecords,
       {}},
  };
  std::uint64_t published = 0;
  for (const Case& c : cases) {
    const std::int64_t before = store_->LatestRecordID().value_or(-1);
    if (*c.trigger) peer_.exec(c.trigger);
    passesUnchanged(publish("356307042441013/data", c.payload, mqtt::QoS::AtMostOnce));
    if (*c.trigger) peer_.exec("DROP TRIGGER refuse");

    const auto events = pullEvents(*viewer_);
    std::vector<std::int64_t> ts;
    for (const PulledEvent& e : events) ts.push_back(boost::json::value_to<std::int64_t>(e.data.at("ts")));
    EXPECT_EQ(ts, c.publishedTS) << c.name;
    const auto stored = store_->RecordsAfter(before, "", -1);
    ASSERT_TRUE(stored) << stored.error().message;
    std::vector<std::int64_t> storedIDs;
    for (const ScannedRecord& r : *stored) storedIDs.push_back(r.recordID);
    std::vector<std::int64_t> eventIDs;
    for (const PulledEvent& e : events) eventIDs.push_back(e.id);
    EXPECT_EQ(eventIDs, storedIDs) << c.name;
    published += events.size();
  }
  EXPECT_EQ(feed_->eventsPublished(), published);
}

// The committed-record handler (the broker's own publishes) gets what the
// feed gets, right after it: each stored record with its row's id and its IO
// values, and not the one its transaction refused.
TEST_F(StorageHookFeedTest, CommittedRecordsReachTheHandlerAfterTheFeed) {
  std::vector<std::int64_t> handed;
  std::vector<std::size_t> ioValues;
  std::vector<std::uint64_t> feedEventsAtCall;
  hook_->onCommitted([&](std::int64_t recordID, std::string_view imei, const Record& record) {
    handed.push_back(recordID);
    EXPECT_EQ(imei, "356307042441013");
    ioValues.push_back(record.IO.size());
    feedEventsAtCall.push_back(feed_->eventsPublished());
  });
  peer_.exec("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.ts = 2000 BEGIN SELECT RAISE(ABORT, 'nein'); END");
  passesUnchanged(publish("356307042441013/data", kThreeRecords));
  peer_.exec("DROP TRIGGER refuse");

  const auto stored = store_->RecordsAfter(0, "", -1);
  ASSERT_TRUE(stored) << stored.error().message;
  std::vector<std::int64_t> storedIDs;
  std::vector<std::size_t> storedIO;
  for (const ScannedRecord& r : *stored) {
    storedIDs.push_back(r.recordID);
    storedIO.push_back(r.record.IO.size());
  }
  ASSERT_EQ(storedIDs.size(), 2u);
  EXPECT_EQ(handed, storedIDs);
  EXPECT_EQ(ioValues, storedIO);
  EXPECT_EQ(feedEventsAtCall, (std::vector<std::uint64_t>{1, 2}));
}

// Group commit: a batch of publishes in one transaction. The group's
// failures each have the effect they have without it: a raw message that
// cannot be stored is refused alone (QoS 0 goes on), a record that cannot be
// stored is missing alone and logged, and the rest of the batch is stored,
// with ids in the order of the batch; the feed gets the records once the
// batch has committed.
class StorageHookGroupTest : public StorageHookFeedTest {
 protected:
  void SetUp() override { hook_ = std::make_shared<StorageHook>(store_, log_.logger(), 1, feed_, true); }

  std::vector<mqtt::PublishCall> batchOf(const std::vector<mqtt::Publish>& publishes) {
    std::vector<mqtt::PublishCall> calls;
    for (const mqtt::Publish& pk : publishes) calls.push_back(mqtt::PublishCall{&client_, pk, {}});
    return calls;
  }
};

TEST_F(StorageHookGroupTest, OnlyWhereTheStoreGroupsOnOneWritingThread) {
  const auto bounds = hook_->publishBatching();
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->maxPublishes, StorageHook::kMaxGroupPublishes);
  EXPECT_EQ(bounds->maxBytes, StorageHook::kMaxGroupBytes);
  EXPECT_FALSE(StorageHook(store_, log_.logger(), 1, feed_, false).publishBatching().has_value());
  EXPECT_FALSE(StorageHook(store_, log_.logger(), 2, feed_, true).publishBatching().has_value());
}

TEST_F(StorageHookGroupTest, EachFailureStaysWithItsPublishAndTheRestIsStored) {
  peer_.exec("CREATE TRIGGER refuse_raw BEFORE INSERT ON raw_messages WHEN NEW.topic = 'gift/data' "
             "BEGIN SELECT RAISE(ABORT, 'voll'); END;"
             "CREATE TRIGGER refuse_ts BEFORE INSERT ON records WHEN NEW.ts = 2000 "
             "BEGIN SELECT RAISE(ABORT, 'kein Platz'); END;");
  const std::vector<mqtt::Publish> sent = {
      publish("356307042441013/data", kThreeRecords),
      publish("gift/data", kThreeRecords, mqtt::QoS::AtLeastOnce),
      publish("gift/data", kThreeRecords, mqtt::QoS::AtMostOnce),
      publish("gift/data", kThreeRecords, mqtt::QoS::ExactlyOnce),
      publish("357/data", R"({"ts":4000,"sp":1})", mqtt::QoS::ExactlyOnce),
  };
  auto calls = batchOf(sent);
  hook_->onPublishBatch(calls);
  for (const std::size_t i : {0u, 2u, 4u}) {
    ASSERT_TRUE(calls[i].result.has_value()) << i << ": " << calls[i].result.error().message;
    EXPECT_EQ(*calls[i].result, sent[i]) << i;
  }
  for (const std::size_t i : {1u, 3u}) {
    ASSERT_FALSE(calls[i].result.has_value()) << i;
    EXPECT_EQ(calls[i].result.error().message, "voll");
  }
  EXPECT_EQ(peer_.query("SELECT id, topic, parsed FROM raw_messages ORDER BY id"),
            (Peer::Rows{{"1", "356307042441013/data", "1"}, {"2", "357/data", "1"}}));
  EXPECT_EQ(peer_.query("SELECT id, raw_id, ts FROM records ORDER BY id"),
            (Peer::Rows{{"1", "1", "1000"}, {"2", "1", "3000"}, {"3", "2", "4000"}}));
  const std::string rawFailed = "level=ERROR msg=\"Rohdaten konnten nicht gespeichert werden\" topic=gift/data err=voll";
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "level=ERROR msg=\"Datensatz konnte nicht gespeichert werden\" topic=356307042441013/data "
                "err=\"kein Platz\"",
                "level=INFO msg=\"Datensaetze gespeichert\" imei=356307042441013 topic=356307042441013/data anzahl=3",
                rawFailed, rawFailed, rawFailed,
                "level=INFO msg=\"Datensaetze gespeichert\" imei=357 topic=357/data anzahl=1"}));
  EXPECT_EQ(hook_->stats().messagesStored.load(), 2u);
  EXPECT_EQ(hook_->stats().saveRawFailures.load(), 3u);
  EXPECT_EQ(hook_->stats().saveRecordFailures.load(), 1u);
  const auto events = pullEvents(*viewer_);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ((std::vector<std::int64_t>{events[0].id, events[1].id, events[2].id}), (std::vector<std::int64_t>{1, 2, 3}));
}

// A group that cannot begin (here: the store closed) stores nothing: each
// publish is refused as a raw message that could not be stored, QoS 0 goes on.
// The committed-record handler sees a batch's records once it has committed,
// each with its own IO values although the publishes share one decode
// result, and none of a batch that did not commit.
TEST_F(StorageHookGroupTest, CommittedRecordsReachTheHandlerAfterTheBatch) {
  std::vector<std::pair<std::int64_t, std::string>> handed;
  std::uint64_t rawRowsAtCall = 0;
  hook_->onCommitted([&](std::int64_t recordID, std::string_view, const Record& record) {
    handed.emplace_back(recordID, record.IO.empty() ? std::string() : record.IO.begin()->first);
    rawRowsAtCall = hook_->stats().messagesStored.load();
  });
  const std::vector<mqtt::Publish> sent = {publish("356307042441013/data", R"({"ts":1000,"66":1})"),
                                           publish("357/data", R"({"ts":2000,"239":1})")};
  auto calls = batchOf(sent);
  hook_->onPublishBatch(calls);
  EXPECT_EQ(handed, (std::vector<std::pair<std::int64_t, std::string>>{{1, "66"}, {2, "239"}}));
  EXPECT_EQ(rawRowsAtCall, 2u);  // counted at the commit, before the handler ran

  handed.clear();
  ASSERT_TRUE(store_->Close().has_value());
  auto refused = batchOf(sent);
  hook_->onPublishBatch(refused);
  EXPECT_TRUE(handed.empty());
}

TEST_F(StorageHookGroupTest, AGroupThatCannotBeginRefusesEveryAcknowledgedPublish) {
  ASSERT_TRUE(store_->Close().has_value());
  const std::vector<mqtt::Publish> sent = {publish("1/a", kThreeRecords, mqtt::QoS::AtLeastOnce),
                                           publish("1/b", kThreeRecords, mqtt::QoS::AtMostOnce),
                                           publish("2/a", kThreeRecords, mqtt::QoS::ExactlyOnce)};
  auto calls = batchOf(sent);
  hook_->onPublishBatch(calls);
  EXPECT_FALSE(calls[0].result.has_value());
  ASSERT_TRUE(calls[1].result.has_value());
  EXPECT_EQ(*calls[1].result, sent[1]);
  EXPECT_FALSE(calls[2].result.has_value());
  EXPECT_EQ(hook_->stats().saveRawFailures.load(), 3u);
  EXPECT_TRUE(pullEvents(*viewer_).empty());
}

}  // namespace
}  // namespace rovelog
