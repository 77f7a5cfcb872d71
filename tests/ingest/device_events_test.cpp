// The events of the records as the storage hook stores them, against a real
// database file: a drive through two zones with every kind of event, the same
// messages again, late records, a failed transaction, a restart, the bound of
// the devices kept, the silence by the clock, several writers on one device,
// and the zone file and silence watched by EventTask. Checked with SQL over a
// connection of its own.
#include "ingest/device_events.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "base/metrics_text.hpp"
#include "events/event.hpp"
#include "events/event_rules.hpp"
#include "events/events_test_support.hpp"
#include "events/geofence.hpp"
#include "events/geofence_watch.hpp"
#include "ingest/event_task.hpp"
#include "ingest/storage_hook.hpp"
#include "live/live_feed.hpp"
#include "mqtt/core/hook.hpp"
#include "mqtt/protocol/packet.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"
#include "tracker/decoded_records.hpp"
#include "tracker/payload_decoder.hpp"

namespace rovelog {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::TempDir;
using testing::openOrFail;
using Rows = Peer::Rows;

constexpr const char* kIMEI = "356307042441013";
constexpr std::int64_t kT0 = 1714557600000;  // 2024-05-01T10:00:00Z
constexpr std::int64_t kMinute = 60'000;

// One record of a drive, as the tracker's JSON says it.
struct Point {
  int second;  // after kT0
  double lat;
  double lon;
  int speed;
  std::string io;  // further members, e.g. R"(,"239":1)"
};

std::string recordJSON(const Point& p) {
  return "{\"ts\":" + std::to_string(kT0 + p.second * 1000LL) + ",\"latlng\":\"" + std::to_string(p.lat) + "," +
         std::to_string(p.lon) + "\",\"sp\":" + std::to_string(p.speed) + p.io + "}";
}

std::string payloadOf(const std::vector<Point>& points) {
  std::string out = "[";
  for (std::size_t i = 0; i < points.size(); ++i) out += (i ? "," : "") + recordJSON(points[i]);
  return out + "]";
}

// Two zones: the depot, a square around (52.50, 13.40); the customer, 300 m
// around (52.53, 13.40).
std::string zonesText(const std::string& depot = "Depot") {
  return events::test::featureCollection(
      {events::test::feature(depot, R"({"type":"Polygon","coordinates":[[[13.395,52.495],[13.405,52.495],)"
                                    R"([13.405,52.505],[13.395,52.505],[13.395,52.495]]]})"),
       events::test::feature("Kunde", R"({"type":"Point","coordinates":[13.40,52.53]})", R"(,"radius":300)")});
}

std::shared_ptr<const events::Zones> zones(const std::string& text = zonesText()) {
  auto parsed = events::Zones::parse(text);
  EXPECT_TRUE(parsed) << parsed.error().message;
  return std::make_shared<const events::Zones>(std::move(parsed).value_or(events::Zones{}));
}

// Out of the depot, a trip with an overspeed episode (above 80 km/h from 250
// to 270 s), into the customer's yard, unplugged, a crash, ignition off, and
// standing long enough that the trip has ended.
const std::vector<Point> kDrive = {
    {0, 52.500, 13.400, 0, R"(,"239":0,"66":12600)"},
    {200, 52.500, 13.400, 0, R"(,"239":1)"},
    {210, 52.503, 13.400, 30, R"(,"239":1)"},
    {240, 52.510, 13.400, 60, R"(,"239":1)"},
    {250, 52.515, 13.400, 95, R"(,"239":1)"},
    {270, 52.520, 13.400, 100, R"(,"239":1)"},
    {280, 52.525, 13.400, 50, R"(,"239":1)"},
    {300, 52.530, 13.400, 10, R"(,"239":1)"},
    {320, 52.530, 13.401, 0, R"(,"239":1,"252":1,"66":0)"},
    {330, 52.530, 13.401, 0, R"(,"239":1,"247":2)"},
    {340, 52.530, 13.401, 0, R"(,"239":0)"},
    {600, 52.530, 13.401, 0, R"(,"239":0)"},
};

// What the drive causes, in the order of storing: the index of the record
// whose transaction holds it, its type, its time stamp and its details.
struct Expected {
  std::size_t record;
  const char* type;
  int second;
  const char* details;
};
const std::vector<Expected> kDriveEvents = {
    {1, "ignition_on", 200, "{}"},
    {2, "trip_start", 200, "{}"},
    {3, "geofence_exit", 240, R"({"zone":"Depot"})"},
    {6, "overspeed", 270, R"({"maxSpeed":100,"durationS":20,"start":1714557850000})"},
    {7, "geofence_enter", 300, R"({"zone":"Kunde"})"},
    {8, "power_cut", 320, R"({"reason":"unplug","voltage":0})"},
    {9, "crash", 330, R"({"value":2})"},
    {10, "ignition_off", 340, "{}"},
    {11, "trip_end", 320, "{}"},
};

events::EventSettings driveSettings() {
  events::EventSettings s;
  s.overspeedKmh = 80;
  s.overspeedSeconds = 10;
  s.lowVoltage = 11;
  s.offlineMinutes = 1;
  s.zones = zones();
  return s;
}

mqtt::Publish publish(std::string topic, std::string payload) {
  mqtt::Publish pk;
  pk.topic = std::move(topic);
  pk.payload = mqtt::Payload(std::move(payload));
  pk.qos = mqtt::QoS::AtLeastOnce;
  pk.packetID = 7;
  return pk;
}

class DeviceEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_->events().setSettings(driveSettings());
    hook_->events().onStored([this](std::span<const StoredEvent> stored) {
      const std::lock_guard lock(mutex_);
      handed_.insert(handed_.end(), stored.begin(), stored.end());
    });
  }

  void send(const std::vector<Point>& points, const std::string& imei = kIMEI) {
    const auto out = hook_->onPublish(mqtt::ClientInfo{}, publish(imei + "/data", payloadOf(points)));
    ASSERT_TRUE(out) << out.error().message;
  }

  // The stored events as (record index in the drive, type, second, details),
  // in storage order; the record index is found by the record's device time.
  Rows storedEvents(const std::string& imei = kIMEI) {
    return peer_.query("SELECT r.ts, e.type, e.ts, e.details FROM events e LEFT JOIN records r ON r.id = e.record_id "
                       "WHERE e.imei = '" + imei + "' ORDER BY e.id");
  }
  static Rows expectedRows(const std::vector<Expected>& expected, const std::vector<Point>& drive = kDrive) {
    Rows rows;
    for (const Expected& e : expected)
      rows.push_back({std::to_string(kT0 + drive.at(e.record).second * 1000LL), e.type,
                      std::to_string(kT0 + e.second * 1000LL), e.details});
    return rows;
  }
  // A record as the decoder gives it; valid until the next call (it points
  // into its payload).
  DecodedRecordView decoded(const std::string& json) {
    payload_ = json;
    EXPECT_TRUE(decodePayload(payload_, records_).status) << json;
    return records_[0];
  }
  DecodedRecordView decoded(const Point& p) { return decoded(recordJSON(p)); }

  std::vector<StoredEvent> handed() {
    const std::lock_guard lock(mutex_);
    return handed_;
  }

  TempDir dir_;
  std::string path_ = dir_.file("rovelog.db");
  std::shared_ptr<Store> store_ = openOrFail(path_);
  Peer peer_{path_};
  base::Logger log_{[](std::string_view) {}, base::Level::Error};
  std::shared_ptr<StorageHook> hook_ = std::make_shared<StorageHook>(store_, log_);
  std::mutex mutex_;
  std::vector<StoredEvent> handed_;
  std::string payload_;
  DecodedRecords records_;
};

TEST_F(DeviceEventsTest, ADriveStoresItsEventsWithTheRecordsThatCauseThem) {
  // As a tracker sends its buffer: a few records per message.
  send({kDrive.begin(), kDrive.begin() + 3});
  send({kDrive.begin() + 3, kDrive.begin() + 8});
  send({kDrive.begin() + 8, kDrive.end()});
  EXPECT_EQ(storedEvents(), expectedRows(kDriveEvents));
  EXPECT_EQ(peer_.value("SELECT count(*) FROM events WHERE created_at <> "
                        "(SELECT received_at FROM records WHERE id = events.record_id)"),
            "0");

  // What went on to the handler is what the store holds, in the same order.
  auto stored = store_->Events({});
  ASSERT_TRUE(stored);
  std::sort(stored->begin(), stored->end(), [](const StoredEvent& a, const StoredEvent& b) { return a.id < b.id; });
  EXPECT_EQ(handed(), *stored);
  for (const events::EventType type : events::allEventTypes()) {
    const auto caused = std::count_if(kDriveEvents.begin(), kDriveEvents.end(),
                                      [type](const Expected& e) { return events::eventKey(type) == e.type; });
    EXPECT_EQ(hook_->events().storedCount(type), static_cast<std::uint64_t>(caused)) << events::eventKey(type);
  }
}

TEST_F(DeviceEventsTest, TheSameMessagesAgainCauseNoEvent) {
  const std::string all = payloadOf(kDrive);
  ASSERT_TRUE(hook_->onPublish(mqtt::ClientInfo{}, publish(std::string(kIMEI) + "/data", all)));
  const Rows once = storedEvents();
  ASSERT_EQ(once, expectedRows(kDriveEvents));
  // The whole buffer, and a part of it, once more: stored again as records,
  // but nothing is new.
  ASSERT_TRUE(hook_->onPublish(mqtt::ClientInfo{}, publish(std::string(kIMEI) + "/data", all)));
  send({kDrive[9], kDrive[10], kDrive[11]});
  EXPECT_EQ(storedEvents(), once);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), std::to_string(2 * kDrive.size() + 3));
}

TEST_F(DeviceEventsTest, LateRecordsAreStoredWithoutChangeEventsButTheirCrash) {
  send({kDrive.begin(), kDrive.begin() + 6});  // up to 270 s
  const Rows before = storedEvents();
  // Older than the newest: an ignition change, an unplug and a zone would be
  // events in time order; late, they are none. The crash it states is no
  // change: sent late but not sent before, it is reported once.
  const std::vector<Point> late = {{100, 52.530, 13.400, 0, R"(,"239":0,"252":1,"247":5)"},
                                   {260, 52.5, 13.4, 0, R"(,"239":0)"}};
  send(late);
  Rows withCrash = before;
  withCrash.push_back({std::to_string(kT0 + 100'000), "crash", std::to_string(kT0 + 100'000), R"({"value":5})"});
  EXPECT_EQ(storedEvents(), withCrash);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), "8");
  // The same late records again, and a late resend of a stored record with
  // a crash value: stored, no new event.
  send(late);
  send({{210, 52.503, 13.400, 30, R"(,"239":1,"247":3)"}});
  EXPECT_EQ(storedEvents(), withCrash);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), "11");
  // The drive goes on as if they had not come.
  send({kDrive.begin() + 6, kDrive.end()});
  const Rows after = storedEvents();
  Rows expected = expectedRows(kDriveEvents);
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(before.size()), withCrash.back());
  EXPECT_EQ(after, expected);
}

TEST_F(DeviceEventsTest, AFailedTransactionLeavesTheStateAsItWas) {
  send({kDrive[0]});
  peer_.exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.type = 'ignition_on' "
             "BEGIN SELECT RAISE(ABORT, 'nein'); END");
  send({kDrive[1]});  // stored without success: neither the record nor its event
  EXPECT_EQ(peer_.value("SELECT count(*) FROM records"), "1");
  peer_.exec("DROP TRIGGER refuse");
  // Sent again, it is no resend to the rules: it still turns the ignition on.
  send({kDrive[1]});
  EXPECT_EQ(storedEvents(), expectedRows({kDriveEvents[0]}));
}

TEST_F(DeviceEventsTest, AfterARestartTheRulesGoOnFromTheStore) {
  send({kDrive.begin(), kDrive.begin() + 5});  // in a trip, overspeeding since 250 s
  hook_->stop();
  hook_ = std::make_shared<StorageHook>(store_, log_);
  hook_->events().setSettings(driveSettings());
  // The newest stored record sent again (as to another server after a
  // reconnect) is known for a resend.
  send({kDrive[4]});
  EXPECT_EQ(storedEvents(), expectedRows({kDriveEvents.begin(), kDriveEvents.begin() + 3}));
  send({kDrive.begin() + 5, kDrive.end()});
  // All of them: the start of the overspeed episode was lost with the
  // process, but it counts anew from the newest record (250 s), where it began.
  EXPECT_EQ(storedEvents(), expectedRows(kDriveEvents));
  EXPECT_EQ(hook_->events().devices(), 1u);
}

TEST_F(DeviceEventsTest, TheLeastRecentlySeenDeviceGivesWayAndIsReadAgain) {
  DeviceEvents bounded(store_, log_, 2);
  bounded.setSettings(driveSettings());
  const auto save = [&](const std::string& imei, const Point& p) {
    ASSERT_TRUE(bounded.saveRecord(0, imei, decoded(p), kT0));
  };
  const std::string a = "490154203237518", b = "352093081429140", c = kIMEI;
  save(a, kDrive[0]);
  save(b, kDrive[0]);
  save(c, kDrive[0]);
  EXPECT_EQ(bounded.devices(), 2u);
  // The first one was let go: its state comes from the store, and its
  // ignition still turns on.
  save(a, kDrive[1]);
  EXPECT_EQ(bounded.devices(), 2u);
  EXPECT_EQ(storedEvents(a), expectedRows({kDriveEvents[0]}));
}

TEST_F(DeviceEventsTest, SilenceMakesADeviceOfflineOnceAndTheNextMessageOnline) {
  DeviceEvents& events = hook_->events();
  const std::int64_t received = kT0 + 5000;
  ASSERT_TRUE(events.saveRecord(0, kIMEI, decoded(kDrive[0]), received));

  events.checkSilence(received + kMinute - 1);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM events"), "0");
  events.checkSilence(received + 2 * kMinute);
  events.checkSilence(received + 3 * kMinute);  // once per silence
  EXPECT_EQ(peer_.query("SELECT record_id, ts, type, details FROM events"),
            (Rows{{"NULL", std::to_string(received + kMinute), "offline",
                   R"({"lastMessage":)" + std::to_string(received) + R"(,"lastRecordTs":)" + std::to_string(kT0) +
                       "}"}}));
  EXPECT_EQ(events.storedCount(events::EventType::Offline), 1u);

  // A record that is late and a resend still ends the silence.
  ASSERT_TRUE(events.saveRecord(0, kIMEI, decoded(kDrive[0]), received + 4 * kMinute));
  EXPECT_EQ(peer_.query("SELECT record_id IS NOT NULL, type, details FROM events ORDER BY id"),
            (Rows{{"0", "offline", peer_.value("SELECT details FROM events WHERE type = 'offline'")},
                  {"1", "online", R"({"lastMessage":)" + std::to_string(received) + "}"}}));
  const auto all = handed();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].type, events::eventKey(events::EventType::Offline));
  EXPECT_EQ(all[0].type, kOfflineEventType);
  EXPECT_EQ(all[1].type, kOnlineEventType);
  EXPECT_FALSE(all[0].recordID);
}

// A restarted server knows that the device was offline, and that its next
// message brings it back; one that never saw the device reads its silence
// from the store.
TEST_F(DeviceEventsTest, OfflineOutlastsARestart) {
  send({kDrive[0]});
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  hook_->events().checkSilence(now + 2 * kMinute);
  ASSERT_EQ(storedEvents().size(), 1u);

  DeviceEvents restarted(store_, log_);
  restarted.setSettings(driveSettings());
  restarted.loadKnownDevices();  // the devices of the stored messages
  EXPECT_EQ(restarted.devices(), 1u);
  restarted.checkSilence(now + 10 * kMinute);  // reported already
  ASSERT_TRUE(restarted.saveRecord(0, kIMEI, decoded(kDrive[1]), now + 11 * kMinute));
  EXPECT_EQ(peer_.query("SELECT type FROM events ORDER BY id"), (Rows{{"offline"}, {"online"}, {"ignition_on"}}));

  // Silent since then: the silence is measured from the last message the
  // store has, as it was received.
  DeviceEvents third(store_, log_);
  third.setSettings(driveSettings());
  third.loadKnownDevices();
  const auto t = parseRfc3339(peer_.value("SELECT received_at FROM records ORDER BY id DESC LIMIT 1"));
  ASSERT_TRUE(t);
  const std::int64_t lastMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(t->seconds.time_since_epoch()).count() +
      t->nanos / 1'000'000;
  third.checkSilence(lastMs + kMinute - 1);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM events"), "3");
  third.checkSilence(lastMs + kMinute);
  EXPECT_EQ(peer_.query("SELECT type, ts FROM events ORDER BY id DESC LIMIT 1"),
            (Rows{{"offline", std::to_string(lastMs + kMinute)}}));
}

// Two servers on one database: the one whose knowledge of the device is
// out of date stores no offline event, and reads the device again.
TEST_F(DeviceEventsTest, AServerThatMissedMessagesReportsNoSilence) {
  DeviceEvents other(store_, log_);
  other.setSettings(driveSettings());
  ASSERT_TRUE(hook_->events().saveRecord(0, kIMEI, decoded(kDrive[0]), kT0));
  ASSERT_TRUE(other.saveRecord(0, kIMEI, decoded(kDrive[1]), kT0 + 5 * kMinute));
  hook_->events().checkSilence(kT0 + 2 * kMinute);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM events WHERE type = 'offline'"), "0");
  other.checkSilence(kT0 + 7 * kMinute);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM events WHERE type = 'offline'"), "1");
}

// Writers on several threads (as on PostgreSQL) take records of one device:
// each is derived against the state its predecessor in the store left, so
// the stored events are exactly what the records in their stored order cause.
TEST_F(DeviceEventsTest, RecordsOfOneDeviceOnSeveralThreadsFollowTheirStoredOrder) {
  DeviceEvents& events = hook_->events();
  events::EventSettings plain;
  events.setSettings(plain);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      DecodedRecords records;
      for (int i = 0; i < kPerThread; ++i) {
        const int n = next.fetch_add(1);
        // Device times out of the storing order on purpose: some come late.
        const std::string json = "{\"ts\":" + std::to_string(kT0 + (n % 7) * 1000LL + n * 3000LL) +
                                 ",\"239\":" + std::to_string(n % 3 == 0 ? 1 : 0) + "}";
        ASSERT_TRUE(decodePayload(json, records).status);
        ASSERT_TRUE(events.saveRecord(0, kIMEI, records[0], kT0));
      }
    });
  for (auto& t : threads) t.join();

  // The records in their stored order through the rules alone.
  auto records = store_->RecordsAfter(0, kIMEI, -1);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), static_cast<std::size_t>(kThreads * kPerThread));
  events::DeviceEventState state;
  Rows expected;
  for (const ScannedRecord& r : *records)
    for (const events::Event& e : events::deriveEvents(state, kIMEI, r.record, kT0, plain))
      expected.push_back({std::to_string(r.recordID), std::string(e.key()), std::to_string(e.ts)});
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(peer_.query("SELECT record_id, type, ts FROM events ORDER BY id"), expected);
}

TEST_F(DeviceEventsTest, MetricsCountTheEventsByType) {
  send(kDrive);
  base::MetricsText out{"rovelog_"};
  hook_->events().writeMetrics(out);
  const std::string& text = out.text();
  for (const events::EventType type : events::allEventTypes()) {
    const std::string key(events::eventKey(type));
    const bool caused = std::any_of(kDriveEvents.begin(), kDriveEvents.end(),
                                    [&key](const Expected& e) { return key == e.type; });
    EXPECT_NE(text.find("rovelog_events_total{type=\"" + key + "\"} " + (caused ? "1" : "0") + "\n"),
              std::string::npos)
        << key << "\n" << text;
  }
  EXPECT_NE(text.find("rovelog_event_devices 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rovelog_event_zones 2\n"), std::string::npos) << text;
}

// The task hands a changed zone file to the rules while records go on, and
// checks the silence by itself.
TEST_F(DeviceEventsTest, TheTaskWatchesTheZoneFileAndTheSilence) {
  events::test::ScratchDir dir;
  const std::string file = dir.path("zonen.geojson");
  events::test::writeText(file, zonesText("Depot"));
  events::ZoneFileWatch watch(file, log_);
  ASSERT_TRUE(watch.loadInitial());
  events::EventSettings settings = driveSettings();
  settings.zones = watch.current();
  hook_->events().setSettings(settings);
  // The device stands in the depot, silent for longer than a minute.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(hook_->events().saveRecord(0, kIMEI, decoded(kDrive[0]), now - 2 * kMinute));

  EventTask task(hook_->events(), &watch, 1, log_, {.zonePoll = 10ms, .silenceCheck = 10ms, .firstSilenceCheck = 0s});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (peer_.value("SELECT count(*) FROM events WHERE type = 'offline'") == "0" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM events WHERE type = 'offline'"), "1");

  // The depot renamed: the device left the old one and is in the new one.
  events::test::writeText(file, zonesText("Hof"));
  const auto renamed = [this] {
    const auto zones = hook_->events().zones();
    return zones && !zones->empty() && zones->name(0) == "Hof";
  };
  while (!renamed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(renamed());
  task.stop();
  ASSERT_TRUE(hook_->events().saveRecord(0, kIMEI, decoded(kDrive[1]), now));
  EXPECT_EQ(storedEvents(), (Rows{{"NULL", "offline", peer_.value("SELECT ts FROM events WHERE type = 'offline'"),
                                   peer_.value("SELECT details FROM events WHERE type = 'offline'")},
                                  {std::to_string(kT0 + 200'000), "online", std::to_string(kT0 + 200'000),
                                   R"({"lastMessage":)" + std::to_string(now - 2 * kMinute) + "}"},
                                  {std::to_string(kT0 + 200'000), "ignition_on", std::to_string(kT0 + 200'000), "{}"},
                                  {std::to_string(kT0 + 200'000), "geofence_enter", std::to_string(kT0 + 200'000),
                                   R"({"zone":"Hof"})"}}));
}

// Group commit: the drives of two devices sent in one batch, their messages
// interleaved, cause the events the same messages cause one by one, and
// each event reaches the handler only once its transaction has committed:
// another connection sees it there already.
TEST_F(DeviceEventsTest, InAGroupTheRecordsCauseTheSameEventsAndHandThemOnAfterTheCommit) {
  constexpr const char* kOther = "356307042441021";
  auto hook = std::make_shared<StorageHook>(store_, log_, 1, nullptr, true);
  hook->events().setSettings(driveSettings());
  std::vector<std::string> unseen;
  hook->events().onStored([&](std::span<const StoredEvent> stored) {
    Peer other(path_);
    for (const StoredEvent& e : stored)
      if (other.value("SELECT count(*) FROM events WHERE id = " + std::to_string(e.id)) != "1")
        unseen.push_back(e.type);
    handed_.insert(handed_.end(), stored.begin(), stored.end());
  });
  std::vector<mqtt::PublishCall> calls;
  const mqtt::ClientInfo client;
  for (const auto& [from, to] : {std::pair{0, 3}, std::pair{3, 8}, std::pair{8, 12}})
    for (const std::string imei : {kIMEI, kOther})
      calls.push_back(mqtt::PublishCall{
          &client, publish(imei + "/data", payloadOf({kDrive.begin() + from, kDrive.begin() + to})), {}});
  // A device whose message holds no record is kept no more than without the group.
  calls.push_back(mqtt::PublishCall{&client, publish("356307042441039/data", "kein JSON"), {}});
  hook->onPublishBatch(calls);
  for (const auto& call : calls) ASSERT_TRUE(call.result) << call.result.error().message;
  calls.pop_back();
  EXPECT_EQ(hook->events().devices(), 2u);
  EXPECT_EQ(storedEvents(kIMEI), expectedRows(kDriveEvents));
  EXPECT_EQ(storedEvents(kOther), expectedRows(kDriveEvents));
  EXPECT_TRUE(unseen.empty()) << unseen.front();
  auto stored = store_->Events({});
  ASSERT_TRUE(stored);
  std::sort(stored->begin(), stored->end(), [](const StoredEvent& a, const StoredEvent& b) { return a.id < b.id; });
  EXPECT_EQ(handed(), *stored);
  // The states were kept: the same messages again are nothing new.
  for (auto& call : calls) call.packet = std::move(*call.result);
  hook->onPublishBatch(calls);
  EXPECT_EQ(storedEvents(kIMEI), expectedRows(kDriveEvents));
  hook->stop();
}

// A batch whose commit fails (the disk full: a file size limit, in a child)
// keeps nothing: its publishes are refused, nothing reaches the handler or
// the feed, and the devices' states are as before, so that the same records
// sent again once there is room cause their events after all.
TEST_F(DeviceEventsTest, AGroupWhoseCommitFailsLeavesTheStatesAsTheyWere) {
  const testing::ChildOutcome child = testing::runInChild([&](std::map<std::string, std::string>& report) {
    signal(SIGXFSZ, SIG_IGN);
    auto store = openOrFail(path_);
    auto feed = std::make_shared<live::Feed>([store] { return store->DeviceNames(); });
    auto viewer = feed->subscribe();
    base::Logger quiet{[](std::string_view) {}, base::Level::Error};
    auto hook = std::make_shared<StorageHook>(store, quiet, 1, feed, true);
    hook->events().setSettings(driveSettings());
    std::string handedTypes;
    hook->events().onStored([&](std::span<const StoredEvent> stored) {
      for (const StoredEvent& e : stored) handedTypes += e.type + ";";
    });
    const mqtt::ClientInfo client;
    const auto batch = [&](const std::string& payload) {
      std::vector<mqtt::PublishCall> calls{{&client, publish(std::string(kIMEI) + "/data", payload), {}}};
      hook->onPublishBatch(calls);
      return calls[0].result ? std::string("ok") : "refused";
    };
    report["first"] = batch(payloadOf({kDrive[0]}));
    rlimit unlimited{};
    if (getrlimit(RLIMIT_FSIZE, &unlimited) != 0) throw std::runtime_error("getrlimit failed");
    std::uintmax_t largest = 0;
    for (const char* suffix : {"", "-wal", "-shm"})
      if (std::filesystem::exists(path_ + suffix))
        largest = std::max(largest, std::filesystem::file_size(path_ + suffix));
    rlimit full = unlimited;
    full.rlim_cur = largest + 1000;
    if (setrlimit(RLIMIT_FSIZE, &full) != 0) throw std::runtime_error("setrlimit failed");
    Point padded = kDrive[1];  // ignition on, with more bytes than the files could take
    padded.io += ",\"pad\":\"" + std::string(largest + 200'000, 'x') + "\"";
    report["full"] = batch(payloadOf({padded}));
    if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) throw std::runtime_error("setrlimit failed");
    report["after"] = batch(payloadOf({kDrive[1]}));
    report["handed"] = handedTypes;
    std::string out;
    static_cast<void>(viewer->pull(out, 1 << 20));
    std::size_t published = 0;
    for (std::size_t at = 0; (at = out.find("\n\n", at)) != std::string::npos; at += 2) ++published;
    report["published"] = std::to_string(published);
    hook->stop();
  });
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.exitStatus, 0);
  const std::map<std::string, std::string> expected = {
      {"first", "ok"}, {"full", "refused"}, {"after", "ok"}, {"handed", "ignition_on;"}, {"published", "2"}};
  EXPECT_EQ(child.report, expected);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM raw_messages"), "2");
  EXPECT_EQ(storedEvents(), expectedRows({kDriveEvents[0]}));
}

}  // namespace
}  // namespace rovelog
