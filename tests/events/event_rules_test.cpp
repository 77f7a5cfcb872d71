// The event rules over a drive: which events a table of records causes, in
// which order and at which records; resent and late records; a device's
// first record; each setting switched off; the IO transitions, low voltage
// and overspeed episodes case by case; offline and online; and a state
// rebuilt from the newest record going on as the live one would.
#include "events/event_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events_test_support.hpp"

namespace rovelog::events {
namespace {

using testing::ElementsAreArray;

constexpr std::int64_t kT0 = 1'714'557'600'000;
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::string_view kIMEI = "356307042441013";

struct LatLon {
  double lat, lon;
};
constexpr LatLon kDepot{52.515, 13.415};
constexpr LatLon kHole{52.5075, 13.4075};
constexpr LatLon kHoleEdge{52.5075, 13.41};
constexpr LatLon kEastOfDepot{52.515, 13.43};
constexpr LatLon kRoad1{52.52, 13.44};
constexpr LatLon kRoad2{52.525, 13.445};
constexpr LatLon kCustomer{52.53, 13.45};
constexpr LatLon kCustomer2{52.5301, 13.4501};

Record record(double seconds, std::optional<LatLon> at, std::optional<double> speed,
              std::map<std::string, std::string> io = {}) {
  Record r;
  r.TS = kT0 + static_cast<std::int64_t>(seconds * kSecond);
  if (at) {
    r.Lat = at->lat;
    r.Lon = at->lon;
  }
  r.Speed = speed;
  r.IO = std::move(io);
  return r;
}

// The server receives each record a second after its device time.
std::int64_t receivedAt(const Record& r) { return r.TS + kSecond; }

std::shared_ptr<const Zones> fixtureZones() {
  auto zones = Zones::parse(test::featureCollection({test::depotFeature(), test::customerFeature()}));
  EXPECT_TRUE(zones) << zones.error().message;
  return std::make_shared<const Zones>(zones ? std::move(*zones) : Zones());
}

EventSettings fixtureSettings() {
  EventSettings s;
  s.overspeedKmh = 50;
  s.overspeedSeconds = 10;
  s.lowVoltage = 11.5;
  s.offlineMinutes = 10;
  s.zones = fixtureZones();
  return s;
}

// Out of the depot (a stop with the ignition off, then on), through the
// depot's hole and onto its edge, out and over the limit on the road, into
// the customer's yard, unplugged there, a crash value, ignition off, and
// standing long enough for the trip to end where the vehicle stopped.
std::vector<Record> fixtureDrive() {
  return {
      record(0, kDepot, 0, {{"239", "0"}, {"66", "12800"}}),
      record(200, kDepot, 0, {{"239", "0"}}),
      record(230, kDepot, 0, {{"239", "1"}}),
      record(260, kHole, 25, {{"239", "1"}}),
      record(290, kHoleEdge, 30, {{"239", "1"}}),
      record(320, kEastOfDepot, 60, {{"239", "1"}}),
      record(326, kRoad1, 72, {{"239", "1"}}),
      record(332, kRoad2, 65, {{"239", "1"}}),
      record(340, kCustomer, 40, {{"239", "1"}}),
      record(370, kCustomer, 0, {{"239", "1"}, {"252", "1"}, {"66", "4100"}}),
      record(400, kCustomer2, 0, {{"239", "1"}, {"247", "1"}}),
      record(430, kCustomer, 0, {{"239", "0"}}),
      record(600, kCustomer, 0, {{"239", "0"}}),
  };
}

// An event as the tests compare it: the record that caused it (its index
// in the records fed), its key, its time in seconds after kT0, its details.
struct Seen {
  std::size_t record;
  std::string key;
  double seconds;
  std::string details = "{}";
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{#" << s.record << " " << s.key << " @" << s.seconds << " " << s.details << "}";
}

std::vector<Seen> feed(DeviceEventState& state, const std::vector<Record>& records, const EventSettings& settings,
                       std::size_t firstIndex = 0) {
  std::vector<Seen> seen;
  for (std::size_t i = 0; i < records.size(); ++i)
    for (const Event& e : deriveEvents(state, kIMEI, records[i], receivedAt(records[i]), settings)) {
      EXPECT_EQ(e.imei, kIMEI);
      EXPECT_EQ(e.label(), eventLabel(e.type));
      // Details are a JSON object, as a JSON library reads it.
      boost::system::error_code ec;
      const boost::json::value details = boost::json::parse(e.details, ec);
      EXPECT_FALSE(ec) << e.details;
      EXPECT_TRUE(details.is_object()) << e.details;
      seen.push_back(Seen{firstIndex + i, std::string(e.key()), static_cast<double>(e.ts - kT0) / kSecond, e.details});
    }
  return seen;
}

const std::vector<Seen>& fixtureEvents() {
  static const std::vector<Seen> events = {
      {2, "ignition_on", 230},
      {3, "trip_start", 230},  // at the stop's last record
      {3, "geofence_exit", 260, R"({"zone":"Depot"})"},  // into the hole
      {4, "geofence_enter", 290, R"({"zone":"Depot"})"},  // the hole's edge is the depot's border
      {5, "geofence_exit", 320, R"({"zone":"Depot"})"},
      {8, "overspeed", 332, R"({"maxSpeed":72,"durationS":12,"start":1714557920000})"},
      {8, "geofence_enter", 340, R"({"zone":"Kunde"})"},
      {9, "power_cut", 370, R"({"reason":"unplug","voltage":4.1})"},
      {10, "crash", 400, R"({"value":1})"},
      {11, "ignition_off", 430},
      {12, "trip_end", 370},  // where the vehicle stopped, known three minutes on
  };
  return events;
}

TEST(EventRules, ADriveCausesTheseEventsInOrder) {
  DeviceEventState state;
  EXPECT_THAT(feed(state, fixtureDrive(), fixtureSettings()), ElementsAreArray(fixtureEvents()));
  EXPECT_TRUE(state.seen);
  EXPECT_EQ(state.ignition, 0);
  EXPECT_TRUE(state.unplugged);
  EXPECT_TRUE(state.lowVoltage);
  EXPECT_EQ(state.zoneKeys.size(), 1u);
}

TEST(EventRules, RecordsFedAgainCauseNothing) {
  const EventSettings settings = fixtureSettings();
  const std::vector<Record> drive = fixtureDrive();
  DeviceEventState state;
  feed(state, drive, settings);
  const DeviceEventState after = state;
  // The whole drive again (the newest a resend, the others late), and the
  // newest alone.
  EXPECT_THAT(feed(state, drive, settings), ElementsAreArray<Seen>({}));
  EXPECT_THAT(feed(state, {drive.back()}, settings), ElementsAreArray<Seen>({}));
  EXPECT_EQ(state, after);

  // Each record resent right after itself.
  DeviceEventState twice;
  std::vector<Record> doubled;
  for (const Record& r : drive) {
    doubled.push_back(r);
    doubled.push_back(r);
  }
  std::vector<Seen> events = feed(twice, doubled, settings);
  for (Seen& e : events) e.record /= 2;
  EXPECT_THAT(events, ElementsAreArray(fixtureEvents()));
}

TEST(EventRules, LateRecordsCauseNothing) {
  const EventSettings settings = fixtureSettings();
  DeviceEventState state;
  feed(state, fixtureDrive(), settings);
  const DeviceEventState after = state;
  // Older than the newest: each would cause an event in order.
  const std::vector<Record> late = {
      record(500, kDepot, 90, {{"239", "1"}, {"252", "0"}, {"246", "1"}, {"249", "1"}, {"247", "3"}}),
      record(599.999, kHole, 0, {{"66", "0"}}),
  };
  EXPECT_THAT(feed(state, late, settings), ElementsAreArray<Seen>({}));
  DeviceEventState expected = after;
  expected.lastReceivedMs = receivedAt(late.back());
  EXPECT_EQ(state, expected) << "a late record changes nothing but the time of the last message";

  // One the store did not hold yet (the caller says so) reports its crash,
  // and still changes nothing else.
  EventRecord lateCrash = eventRecordOf(late.front());
  lateCrash.lateButNew = true;
  std::vector<Event> out;
  deriveEvents(state, kIMEI, lateCrash, receivedAt(late.front()), settings, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, EventType::Crash);
  EXPECT_EQ(out[0].ts, late.front().TS);
  EXPECT_EQ(out[0].details, R"({"value":3})");
  expected.lastReceivedMs = receivedAt(late.front());
  EXPECT_EQ(state, expected);

  // Another record of the newest moment is no resend.
  EXPECT_THAT(feed(state, {record(600, kCustomer, 0, {{"239", "0"}, {"247", "2"}})}, settings),
              ElementsAreArray<Seen>({{0, "crash", 600, R"({"value":2})"}}));
}

TEST(EventRules, AFirstRecordCausesNoChangeEvent) {
  const EventSettings settings = fixtureSettings();
  DeviceEventState state;
  const Record first =
      record(0, kCustomer, 0, {{"239", "1"}, {"252", "1"}, {"246", "1"}, {"249", "1"}, {"66", "9000"}});
  EXPECT_THAT(feed(state, {first}, settings), ElementsAreArray<Seen>({}));
  // A crash is stated by the record itself.
  DeviceEventState other;
  EXPECT_THAT(feed(other, {record(0, kCustomer, 0, {{"247", "1"}})}, settings),
              ElementsAreArray<Seen>({{0, "crash", 0, R"({"value":1})"}}));
  // From then on the values are compared: the same again is no change.
  EXPECT_THAT(feed(state, {record(10, kCustomer, 0, {{"239", "1"}, {"252", "1"}, {"246", "1"}, {"249", "1"}})},
                   settings),
              ElementsAreArray<Seen>({}));
}

TEST(EventRules, ASettingOfZeroSwitchesItsEventOff) {
  struct Case {
    const char* what;
    void (*change)(EventSettings&);
    std::vector<std::string> gone;
  } cases[] = {
      {"no speed limit", [](EventSettings& s) { s.overspeedKmh = 0; }, {"overspeed"}},
      {"no overspeed duration", [](EventSettings& s) { s.overspeedSeconds = 0; }, {"overspeed"}},
      {"no zones", [](EventSettings& s) { s.zones = nullptr; }, {"geofence_enter", "geofence_exit"}},
      {"an empty zone file", [](EventSettings& s) { s.zones = std::make_shared<const Zones>(); },
       {"geofence_enter", "geofence_exit"}},
      // The drive's power cut is an unplug, which needs no setting.
      {"no low voltage", [](EventSettings& s) { s.lowVoltage = 0; }, {}},
      {"no offline time", [](EventSettings& s) { s.offlineMinutes = 0; }, {}},
  };
  for (const Case& c : cases) {
    EventSettings settings = fixtureSettings();
    c.change(settings);
    std::vector<Seen> expected;
    for (const Seen& e : fixtureEvents())
      if (std::find(c.gone.begin(), c.gone.end(), e.key) == c.gone.end()) expected.push_back(e);
    DeviceEventState state;
    EXPECT_THAT(feed(state, fixtureDrive(), settings), ElementsAreArray(expected)) << c.what;
  }
}

// One IO key over records ten seconds apart (no position): which records
// cause an event. An absent value (nullopt) is not sent.
TEST(EventRules, IOTransitions) {
  using Values = std::vector<std::optional<std::string>>;
  struct Case {
    const char* key;
    Values values;
    std::vector<std::pair<std::size_t, std::string>> events;  // record, key
  } cases[] = {
      {"239", {"0", "1"}, {{1, "ignition_on"}}},
      {"239", {"1", "0", "1"}, {{1, "ignition_off"}, {2, "ignition_on"}}},
      {"239", {std::nullopt, "1", "0"}, {{2, "ignition_off"}}},  // nothing known before
      {"239", {"0", std::nullopt, "1"}, {{2, "ignition_on"}}},
      {"239", {"0", "7", "1"}, {{2, "ignition_on"}}},  // neither on nor off
      {"239", {"1", "1"}, {}},
      {"252", {"0", "1", "1", "0", "1"}, {{1, "power_cut"}, {4, "power_cut"}}},
      {"252", {std::nullopt, std::nullopt, "1"}, {{2, "power_cut"}}},  // not sent counts as not 1
      {"252", {"1", std::nullopt, "1"}, {}},                       // still unplugged
      {"252", {"0", "2"}, {}},
      {"246", {"0", "1", "0", "1"}, {{1, "towing"}, {3, "towing"}}},
      {"246", {"1", "1"}, {}},
      {"249", {std::nullopt, "1", "1"}, {{1, "jamming"}}},
      {"249", {"0", "x", "1"}, {{2, "jamming"}}},  // not a number: as not sent
      {"247", {"0", "1", "1", "2", "0"}, {{1, "crash"}, {2, "crash"}, {3, "crash"}}},
  };
  for (const Case& c : cases) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      std::map<std::string, std::string> io;
      if (c.values[i]) io[c.key] = *c.values[i];
      records.push_back(record(static_cast<double>(i) * 10, std::nullopt, std::nullopt, io));
    }
    DeviceEventState state;
    std::vector<std::pair<std::size_t, std::string>> got;
    for (const Seen& e : feed(state, records, fixtureSettings())) got.emplace_back(e.record, e.key);
    std::string values;
    for (const auto& v : c.values) values += (v ? *v : "-") + " ";
    EXPECT_EQ(got, c.events) << "IO " << c.key << ": " << values;
  }
}

TEST(EventRules, LowVoltage) {
  using Values = std::vector<std::optional<std::string>>;
  struct Case {
    const char* what;
    Values millivolts;
    std::vector<Seen> events;
  } cases[] = {
      {"falls below", {"12500", "11000"}, {{1, "power_cut", 10, R"({"reason":"lowVoltage","voltage":11})"}}},
      {"below from the first record", {"11000", "10000"}, {}},
      {"at the limit is not below", {"12500", "11500"}, {}},
      {"twice", {"12500", "11400", "12000", "11499"},
       {{1, "power_cut", 10, R"({"reason":"lowVoltage","voltage":11.4})"},
        {3, "power_cut", 30, R"({"reason":"lowVoltage","voltage":11.499})"}}},
      {"a record without it changes nothing", {"12500", std::nullopt, "11000", std::nullopt},
       {{2, "power_cut", 20, R"({"reason":"lowVoltage","voltage":11})"}}},
  };
  for (const Case& c : cases) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < c.millivolts.size(); ++i) {
      std::map<std::string, std::string> io;
      if (c.millivolts[i]) io["66"] = *c.millivolts[i];
      records.push_back(record(static_cast<double>(i) * 10, std::nullopt, std::nullopt, io));
    }
    DeviceEventState state;
    EXPECT_THAT(feed(state, records, fixtureSettings()), ElementsAreArray(c.events)) << c.what;
  }
  // An unplug that sends no voltage says so by leaving it out.
  DeviceEventState state;
  const std::vector<Record> unplug = {record(0, std::nullopt, std::nullopt),
                                      record(10, std::nullopt, std::nullopt, {{"252", "1"}})};
  EXPECT_THAT(feed(state, unplug, fixtureSettings()),
              ElementsAreArray<Seen>({{1, "power_cut", 10, R"({"reason":"unplug"})"}}));
}

TEST(EventRules, OverspeedEpisodes) {
  struct Point {
    double seconds;
    double speed;
    bool fix = true;
  };
  struct Case {
    const char* what;
    std::vector<Point> points;
    std::vector<Seen> events;
  } cases[] = {
      {"ten seconds above", {{0, 60}, {10, 61}, {11, 40}},
       {{2, "overspeed", 10, R"({"maxSpeed":61,"durationS":10,"start":1714557600000})"}}},
      {"less than ten seconds", {{0, 60}, {9.9, 61}, {11, 40}}, {}},
      {"at the limit is not above", {{0, 60}, {5, 50}, {15, 60}, {26, 60}, {27, 0}},
       {{4, "overspeed", 26, R"({"maxSpeed":60,"durationS":11,"start":1714557615000})"}}},
      {"a gap ends an episode where it was",
       {{0, 60}, {12, 60}, {400, 60}, {411, 65}, {412, 0}},
       {{2, "overspeed", 12, R"({"maxSpeed":60,"durationS":12,"start":1714557600000})"},
        {4, "overspeed", 411, R"({"maxSpeed":65,"durationS":11,"start":1714558000000})"}}},
      {"a record without a fix does not end it", {{0, 60}, {5, 0, false}, {12, 60}, {13, 0}},
       {{3, "overspeed", 12, R"({"maxSpeed":60,"durationS":12,"start":1714557600000})"}}},
      {"an episode still going has no event yet", {{0, 60}, {30, 70}}, {}},
      {"fractions", {{0, 50.5}, {12.5, 55.25}, {13, 0}},
       {{2, "overspeed", 12.5, R"({"maxSpeed":55.25,"durationS":12.5,"start":1714557600000})"}}},
  };
  EventSettings settings = fixtureSettings();
  settings.zones = nullptr;
  for (const Case& c : cases) {
    std::vector<Record> records;
    for (const Point& p : c.points)
      records.push_back(record(p.seconds, p.fix ? std::optional(kRoad1) : std::nullopt, p.speed));
    DeviceEventState state;
    std::vector<Seen> events;
    for (const Seen& e : feed(state, records, settings))
      if (e.key == "overspeed") events.push_back(e);
    EXPECT_THAT(events, ElementsAreArray(c.events)) << c.what;
  }
}

TEST(EventRules, OfflineAfterASilenceAndOnlineWithTheNextMessage) {
  const EventSettings settings = fixtureSettings();
  DeviceEventState state;
  const Record last = record(0, kCustomer, 0);
  feed(state, {last}, settings);
  const std::int64_t heard = receivedAt(last);
  std::vector<Event> out;
  checkSilence(state, kIMEI, heard + 10 * kMinute - 1, settings, out);
  EXPECT_TRUE(out.empty());
  checkSilence(state, kIMEI, heard + 10 * kMinute + 20 * kSecond, settings, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key(), "offline");
  EXPECT_EQ(out[0].label(), "Gerät offline");
  EXPECT_EQ(out[0].imei, kIMEI);
  EXPECT_EQ(out[0].ts, heard + 10 * kMinute) << "when the silence reached ten minutes";
  EXPECT_EQ(out[0].details, R"({"lastMessage":1714557601000,"lastRecordTs":1714557600000})");
  // Once per silence.
  checkSilence(state, kIMEI, heard + 60 * kMinute, settings, out);
  EXPECT_EQ(out.size(), 1u);

  // The next message, here a resend of the last record, ends it: online
  // first, stamped with the record's device time.
  EXPECT_THAT(feed(state, {last}, settings),
              ElementsAreArray<Seen>({{0, "online", 0, R"({"lastMessage":1714557601000})"}}));
  const Record next = record(3600, kCustomer, 0, {{"247", "1"}});
  EXPECT_THAT(feed(state, {next}, settings), ElementsAreArray<Seen>({{0, "crash", 3600, R"({"value":1})"}}));
  out.clear();
  checkSilence(state, kIMEI, receivedAt(next) + 9 * kMinute, settings, out);
  EXPECT_TRUE(out.empty()) << "the silence counts from the last message";

  // Switched off, and for a device never heard of.
  EventSettings off = settings;
  off.offlineMinutes = 0;
  checkSilence(state, kIMEI, receivedAt(next) + 600 * kMinute, off, out);
  DeviceEventState unknown;
  checkSilence(unknown, kIMEI, receivedAt(next) + 600 * kMinute, settings, out);
  EXPECT_TRUE(out.empty());
}

// A zone is known by its name across a reload of the zone file.
TEST(EventRules, ZonesChangingUnderADevice) {
  EventSettings settings = fixtureSettings();
  DeviceEventState state;
  feed(state, {record(0, kDepot, 0), record(10, kDepot, 0)}, settings);
  const auto reload = [&settings](const std::vector<std::string>& features) {
    auto zones = Zones::parse(test::featureCollection(features));
    ASSERT_TRUE(zones) << zones.error().message;
    settings.zones = std::make_shared<const Zones>(std::move(*zones));
  };
  // Reordered, and another zone added far away: still in the depot.
  reload({test::customerFeature(), test::depotFeature()});
  EXPECT_THAT(feed(state, {record(20, kDepot, 0)}, settings), ElementsAreArray<Seen>({}));
  // Renamed: the depot is gone without an event, and the device is in the new one.
  reload({test::depotFeature("Lager")});
  EXPECT_THAT(feed(state, {record(30, kDepot, 0)}, settings),
              ElementsAreArray<Seen>({{0, "geofence_enter", 30, R"({"zone":"Lager"})"}}));
  // Moving out of it.
  EXPECT_THAT(feed(state, {record(40, kHole, 0)}, settings),
              ElementsAreArray<Seen>({{0, "geofence_exit", 40, R"({"zone":"Lager"})"}}));
  // A name with quotes, a backslash and an umlaut comes out as JSON text of it.
  reload({test::depotFeature(R"(Tor \"Süd\" \\ 2)")});
  const std::vector<Seen> entered = feed(state, {record(50, kDepot, 0)}, settings);
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(boost::json::parse(entered[0].details).at("zone").as_string(), R"(Tor "Süd" \ 2)");
}

// A state rebuilt from the newest record goes on like the live one, as far
// as that record tells: cut after records 3, 5 (an overspeed episode's first
// record) and 8, the rest of the drive causes the same events. Cut after
// record 10, the stop's start is not known: the trip ends at record 10.
TEST(EventRules, AStateRebuiltFromTheNewestRecordGoesOn) {
  const EventSettings settings = fixtureSettings();
  const std::vector<Record> drive = fixtureDrive();
  for (const std::size_t cut : {3u, 5u, 8u, 10u}) {
    DeviceEventState state = fromNewestRecord(drive[cut], receivedAt(drive[cut]), settings);
    const std::vector<Record> rest(drive.begin() + static_cast<std::ptrdiff_t>(cut) + 1, drive.end());
    std::vector<Seen> expected;
    for (Seen e : fixtureEvents())
      if (e.record > cut) {
        if (cut == 10 && e.key == "trip_end") e.seconds = 400;
        expected.push_back(e);
      }
    EXPECT_THAT(feed(state, rest, settings, cut + 1), ElementsAreArray(expected)) << "cut after record " << cut;
  }
  // The rebuilt state knows the newest record: sent again, it causes nothing.
  DeviceEventState state = fromNewestRecord(drive[10], receivedAt(drive[10]), settings);
  EXPECT_THAT(feed(state, {drive[10]}, settings), ElementsAreArray<Seen>({}));
  EXPECT_EQ(state.zoneKeys.size(), 1u) << "in the customer's yard";
  // A few dozen bytes and the zones it is in.
  EXPECT_LE(sizeof(DeviceEventState), 128u);
}

}  // namespace
}  // namespace rovelog::events
