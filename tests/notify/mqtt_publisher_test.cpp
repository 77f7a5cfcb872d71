// What the broker's own publishes carry and when: the newest-time rule of the
// retained positions, the events with the record they are stamped at, the
// bound of the devices kept. The messages are caught where the broker would
// take them and read with a JSON library of its own (Boost.JSON).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "notify/mqtt_publisher.hpp"
#include "notify/newest_times.hpp"

namespace {

namespace json = boost::json;
using rovelog::Record;
using rovelog::StoredEvent;
using rovelog::notify::BrokerPublisher;
using rovelog::notify::NewestTimes;
using rovelog::notify::PublisherSettings;

constexpr std::string_view kA = "356307042441013";
constexpr std::string_view kB = "490154203237518";

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

struct Harness {
  std::vector<Message> sent;
  int namesRead = 0;
  BrokerPublisher publisher;

  explicit Harness(PublisherSettings settings = {.rovelog = true, .ownTracks = true},
                   std::size_t maxDevices = BrokerPublisher::kMaxDevices)
      : publisher(
            [this](std::string topic, std::string payload, int qos, bool retain) {
              sent.push_back({std::move(topic), std::move(payload), qos, retain});
            },
            [this] {
              ++namesRead;
              return base::Result<std::map<std::string, std::string>>(
                  std::map<std::string, std::string>{{std::string(kA), "Transporter 3"}});
            },
            settings, maxDevices) {}

  std::vector<Message> take() { return std::exchange(sent, {}); }
};

Record at(std::int64_t ts, std::optional<double> lat = 52.5, std::optional<double> lon = 13.25) {
  Record r;
  r.TS = ts;
  r.Lat = lat;
  r.Lon = lon;
  r.Speed = 30;
  r.IO = {{"182", "8"}, {"113", "90"}};
  return r;
}

std::vector<std::string> topics(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.topic);
  return out;
}

TEST(NewestTimes, OlderIsRefusedEqualAndNewerAccepted) {
  NewestTimes times(10);
  struct Step {
    std::string_view imei;
    std::int64_t ts;
    bool published;
  };
  const std::vector<Step> steps = {
      {kA, 2000, true},   // first seen
      {kA, 1000, false},  // buffered, older
      {kA, 2000, true},   // the same time again
      {kB, 500, true},    // another device has its own time
      {kA, 1999, false},
      {kA, 3000, true},
      {kA, 2500, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(times.offer(steps[i].imei, steps[i].ts), steps[i].published);
  }
  EXPECT_EQ(times.newest(kA), 3000);
  EXPECT_EQ(times.newest(kB), 500);
  EXPECT_EQ(times.newest("1"), std::nullopt);
}

TEST(NewestTimes, LeastRecentlyOfferedGivesWay) {
  NewestTimes times(2);
  EXPECT_TRUE(times.offer("a", 100));
  EXPECT_TRUE(times.offer("b", 100));
  EXPECT_FALSE(times.offer("a", 50));  // refused, and now the most recent
  EXPECT_TRUE(times.offer("c", 100));  // b gives way
  EXPECT_EQ(times.size(), 2u);
  EXPECT_EQ(times.newest("b"), std::nullopt);
  EXPECT_TRUE(times.offer("b", 1));  // forgotten: counts as new
  EXPECT_EQ(times.newest("a"), std::nullopt);
  EXPECT_EQ(times.newest("c"), 100);
}

TEST(BrokerPublisher, RetainedPositionsFollowTheDeviceTime) {
  Harness h;
  h.publisher.recordStored(1, kA, at(2000));
  auto sent = h.take();
  ASSERT_EQ(topics(sent), (std::vector<std::string>{"rovelog/356307042441013/position",
                                                    "owntracks/rovelog/356307042441013"}));
  for (const Message& m : sent) {
    EXPECT_TRUE(m.retain);
    EXPECT_EQ(m.qos, 1);
  }
  const json::object position = json::parse(sent[0].payload).as_object();
  EXPECT_EQ(position.at("id"), "record-1");
  EXPECT_EQ(position.at("name"), "Transporter 3");
  EXPECT_EQ(position.at("details").as_object().at("182").to_number<int>(), 8);
  const json::object location = json::parse(sent[1].payload).as_object();
  EXPECT_EQ(location.at("acc").as_int64(), 4);
  EXPECT_EQ(location.at("batt").as_int64(), 90);
  EXPECT_EQ(location.at("tid"), " 3");

  h.publisher.recordStored(2, kA, at(1000));  // a buffered record, older
  EXPECT_TRUE(h.take().empty());
  h.publisher.recordStored(3, kA, at(3000, 0.0, 0.0));  // newer, but no fix
  EXPECT_TRUE(h.take().empty());
  h.publisher.recordStored(4, kB, at(500));  // another device
  EXPECT_EQ(h.take().size(), 2u);
  h.publisher.recordStored(5, kA, at(2500));
  sent = h.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].payload).as_object().at("id"), "record-5");
  EXPECT_EQ(h.publisher.devices(), 2u);
  EXPECT_EQ(h.namesRead, 1);  // read once, then from the cache
}

TEST(BrokerPublisher, EachSettingItsOwnTopics) {
  const std::vector<std::pair<PublisherSettings, std::vector<std::string>>> cases = {
      {{.rovelog = true, .ownTracks = false}, {"rovelog/356307042441013/position"}},
      {{.rovelog = false, .ownTracks = true}, {"owntracks/rovelog/356307042441013"}},
      {{.rovelog = false, .ownTracks = false}, {}},
  };
  for (const auto& [settings, want] : cases) {
    Harness h(settings);
    h.publisher.recordStored(1, kA, at(2000));
    StoredEvent offline{.id = 7, .imei = std::string(kA), .ts = 3000, .type = "offline", .details = "{}"};
    h.publisher.eventsStored(std::span<const StoredEvent>(&offline, 1));
    std::vector<std::string> expected = want;
    if (settings.rovelog) expected.push_back("rovelog/356307042441013/event");
    EXPECT_EQ(topics(h.take()), expected);
  }
}

TEST(BrokerPublisher, EventsCarryTheirRecordsPosition) {
  Harness h({.rovelog = true, .ownTracks = false});
  // The events of a record come before it, as their transaction commits.
  const std::vector<StoredEvent> events = {
      {.id = 1, .imei = std::string(kA), .recordID = 10, .ts = 2000, .type = "ignition_on", .details = "{}"},
      {.id = 2, .imei = std::string(kA), .recordID = 10, .ts = 2000, .type = "overspeed", .details = R"({"kmh":130})"},
  };
  h.publisher.eventsStored(events);
  EXPECT_TRUE(h.take().empty());
  h.publisher.recordStored(10, kA, at(2000));
  auto sent = h.take();
  ASSERT_EQ(topics(sent), (std::vector<std::string>{"rovelog/356307042441013/event", "rovelog/356307042441013/event",
                                                    "rovelog/356307042441013/position"}));
  for (int i = 0; i < 2; ++i) {
    const json::object o = json::parse(sent[i].payload).as_object();
    EXPECT_EQ(o.at("id").as_string(), "event-" + std::to_string(i + 1));
    EXPECT_EQ(o.at("position").as_object().at("lat").as_double(), 52.5);
    EXPECT_FALSE(sent[i].retain);
    EXPECT_EQ(sent[i].qos, 1);
  }
  // An event of a record already handed over goes out at once; an event of
  // a buffered record is published although its position is not.
  const StoredEvent after{.id = 3, .imei = std::string(kA), .recordID = 10, .ts = 2000, .type = "x", .details = "{}"};
  h.publisher.eventsStored(std::span<const StoredEvent>(&after, 1));
  EXPECT_EQ(topics(h.take()), std::vector<std::string>{"rovelog/356307042441013/event"});
  const StoredEvent old{.id = 4, .imei = std::string(kA), .recordID = 11, .ts = 1000, .type = "x", .details = "{}"};
  h.publisher.eventsStored(std::span<const StoredEvent>(&old, 1));
  h.publisher.recordStored(11, kA, at(1000, 48.0, 11.0));
  sent = h.take();
  ASSERT_EQ(topics(sent), std::vector<std::string>{"rovelog/356307042441013/event"});
  EXPECT_EQ(json::parse(sent[0].payload).as_object().at("position").as_object().at("lat").to_number<double>(), 48.0);
}

TEST(BrokerPublisher, PendingEventsAreBounded) {
  Harness h({.rovelog = true, .ownTracks = false});
  std::vector<StoredEvent> events;
  for (std::size_t i = 0; i <= BrokerPublisher::kMaxPendingEvents; ++i)
    events.push_back({.id = static_cast<std::int64_t>(i + 1), .imei = std::string(kA),
                      .recordID = static_cast<std::int64_t>(1000 + i), .ts = 1, .type = "x", .details = "{}"});
  h.publisher.eventsStored(events);
  // One over the bound: the oldest goes out without waiting, and without a position.
  const auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  const json::object o = json::parse(sent[0].payload).as_object();
  EXPECT_EQ(o.at("id"), "event-1");
  EXPECT_TRUE(o.at("position").is_null());
}

TEST(BrokerPublisher, ADeviceForgottenPastTheBoundCountsAsNew) {
  Harness h({.rovelog = true, .ownTracks = false}, 2);
  h.publisher.recordStored(1, kA, at(2000));
  h.publisher.recordStored(2, kB, at(2000));
  h.publisher.recordStored(3, "1", at(2000));  // kA gives way
  h.take();
  EXPECT_EQ(h.publisher.devices(), 2u);
  h.publisher.recordStored(4, kA, at(1000));
  EXPECT_EQ(h.take().size(), 1u);
  h.publisher.recordStored(5, "1", at(1000));  // still kept: refused
  EXPECT_TRUE(h.take().empty());
}

}  // namespace
