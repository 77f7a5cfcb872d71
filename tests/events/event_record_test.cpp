// What the rules read of a record: the same from a payload's decoded view as
// from a Record (the store's form), the route's view as routePoint gives it,
// and a fingerprint that changes with any part of the content.
#include "events/event_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "tracker/codec.hpp"

namespace rovelog::events {
namespace {

// The checks do not stop at the first difference, so a failure lists each field that differs, with
// the text in what naming the payload and record. Coordinates are compared exactly: both forms
// stem from the same input, so no tolerance is needed.
void expectSame(const EventRecord& a, const EventRecord& b, const std::string& what) {
  EXPECT_EQ(a.ts, b.ts) << what;
  EXPECT_EQ(a.fingerprint, b.fingerprint) << what;
  EXPECT_EQ(a.point.drawable, b.point.drawable) << what;
  EXPECT_EQ(a.point.standing, b.point.standing) << what;
  EXPECT_EQ(a.point.lat, b.point.lat) << what;
  EXPECT_EQ(a.point.lon, b.point.lon) << what;
  EXPECT_EQ(a.speed, b.speed) << what;
  EXPECT_EQ(a.ignition, b.ignition) << what;
  EXPECT_EQ(a.voltageMV, b.voltageMV) << what;
  EXPECT_EQ(a.unplug, b.unplug) << what;
  EXPECT_EQ(a.towing, b.towing) << what;
  EXPECT_EQ(a.crash, b.crash) << what;
  EXPECT_EQ(a.jamming, b.jamming) << what;
}

// Payloads through the tracker's decoder: its view and the Records made of
// it read alike.
TEST(EventRecord, ADecodedViewReadsAsItsRecord) {
  // The first payload is a single record inside state.reported, with IO values sent both as
  // numbers and as text. The second is an array whose records lack some fields; one is at 0,0, the
  // other has no position and a voltage text with a comma.
  const std::string payloads[] = {
      R"({"state":{"reported":{"ts":1714557600000,"pr":0,"latlng":"52.515,13.415","alt":34,"ang":270,"sat":11,)"
      R"("sp":0,"evt":252,"239":0,"66":12850,"252":1,"247":"2","16":123456}}})",
      R"([{"ts":1714557600000,"latlng":"0.000000,0.000000","sp":55,"239":1,"246":1,"249":1},)"
      R"({"ts":1714557601000,"sp":12.5,"66":"12,8"}])",
  };
  for (const std::string& payload : payloads) {
    DecodedRecords decoded;
    ASSERT_TRUE(decodeCodecJSON(payload, decoded)) << payload;
    const std::vector<Record> records = toRecords(decoded);
    // The loop uses one index for both lists, so their sizes have to match before it starts.
    ASSERT_EQ(records.size(), decoded.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      expectSame(eventRecordOf(decoded[i]), eventRecordOf(records[i]), payload + " #" + std::to_string(i));
  }
  // Comparing the two forms would not notice a mistake they share, so the first payload is also
  // checked against fixed values. The text "2" under 247 gives crash 2, and 246 is not sent, so
  // towing is false.
  DecodedRecords decoded;
  ASSERT_TRUE(decodeCodecJSON(payloads[0], decoded));
  const EventRecord r = eventRecordOf(decoded[0]);
  EXPECT_EQ(r.ignition, 0);
  EXPECT_EQ(r.voltageMV, 12850);
  EXPECT_EQ(r.unplug, 1);
  EXPECT_EQ(r.crash, 2);
  EXPECT_FALSE(r.towing);
  EXPECT_TRUE(r.point.drawable);
  EXPECT_TRUE(r.point.standing);
}

TEST(EventRecord, ThePointIsTheRoutes) {
  // An empty optional leaves the coordinate or speed out of the record, and a null ignition leaves
  // out key 239, which is different from sending "0".
  const auto make = [](std::optional<double> lat, std::optional<double> lon, std::optional<double> speed,
                       const char* ignition) {
    Record r;
    r.TS = 1'714'557'600'000;
    r.Lat = lat;
    r.Lon = lon;
    r.Speed = speed;
    if (ignition) r.IO["239"] = ignition;
    return r;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Record> records = {
      make(52.5, 13.4, 30, "1"),  make(52.5, 13.4, 0, "1"),   make(52.5, 13.4, 30, "0"),
      make(52.5, 13.4, {}, nullptr), make(0, 0, 30, "1"),     make(0, 13.4, 30, "1"),
      make(52.5, {}, 30, "1"),    make(91, 13.4, 30, "1"),    make(nan, 13.4, 30, "1"),
      make(52.5, 13.4, nan, "1"), make(52.5, 13.4, 30, "00"),
  };
  // The expected values come from routePoint, so a change to its rules carries over to this test
  // without new numbers here. Latitude and longitude are compared with plain equality even for the
  // record with a NaN latitude, so that NaN must not show up in the point. Speed is compared only
  // by whether it is NaN, as NaN does not equal itself.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RoutePoint expected = routePoint(records[i]);
    const RoutePoint got = eventRecordOf(records[i]).point;
    EXPECT_EQ(got.ts, expected.ts) << i;
    EXPECT_EQ(got.drawable, expected.drawable) << i;
    EXPECT_EQ(got.standing, expected.standing) << i;
    EXPECT_EQ(got.lat, expected.lat) << i;
    EXPECT_EQ(got.lon, expected.lon) << i;
    EXPECT_EQ(std::isnan(got.speed), std::isnan(expected.speed)) << i;
  }
}

TEST(EventRecord, TheFingerprintTellsAnyChange) {
  Record base;
  base.TS = 1'714'557'600'000;
  base.Lat = 52.5;
  base.Lon = 13.4;
  base.Speed = 30;
  base.IO = {{"239", "1"}, {"66", "12800"}};
  const std::uint64_t print = eventRecordOf(base).fingerprint;
  // The lambdas capture nothing and so convert to plain function pointers. Altitude and event id
  // are set to 0 where the base has none, so a value sent as 0 must count differently from one not
  // sent. In the last case key "239" with value "1" becomes key "2391" with an empty value: joined
  // together both read 2391, so the fingerprint has to keep key and value apart.
  std::vector<std::pair<const char*, void (*)(Record&)>> changes = {
      {"time", [](Record& r) { r.TS += 1; }},
      {"latitude", [](Record& r) { r.Lat = 52.50000001; }},
      {"altitude sent", [](Record& r) { r.Alt = 0; }},
      {"speed absent", [](Record& r) { r.Speed.reset(); }},
      {"satellites", [](Record& r) { r.Sats = 7; }},
      {"event id", [](Record& r) { r.Event = 0; }},
      {"priority", [](Record& r) { r.Priority = 1; }},
      {"an IO value", [](Record& r) { r.IO["66"] = "12801"; }},
      {"another IO key", [](Record& r) { r.IO["67"] = "1"; }},
      {"a key and value shifted", [](Record& r) { r.IO = {{"2391", ""}, {"66", "12800"}}; }},
  };
  for (const auto& [what, change] : changes) {
    // Each change starts from a new copy of the base, so changes do not add up.
    Record changed = base;
    change(changed);
    EXPECT_NE(eventRecordOf(changed).fingerprint, print) << what;
  }
  // The counterpart: writing the same value again is no change, and equal content must give an
  // equal fingerprint.
  Record same = base;
  same.IO["239"] = "1";
  EXPECT_EQ(eventRecordOf(same).fingerprint, print);
}

TEST(EventTypes, KeysAndLabels) {
  // The keys are stored; they never change.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ignition_on", "Zündung an"},
      {"ignition_off", "Zündung aus"},
      {"trip_start", "Fahrt begonnen"},
      {"trip_end", "Fahrt beendet"},
      {"overspeed", "Geschwindigkeit überschritten"},
      {"geofence_enter", "Zone betreten"},
      {"geofence_exit", "Zone verlassen"},
      {"power_cut", "Stromversorgung getrennt"},
      {"crash", "Unfall erkannt"},
      {"towing", "Abschleppen erkannt"},
      {"jamming", "GNSS-Störung"},
      {"offline", "Gerät offline"},
      {"online", "wieder online"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  // The list is compared as a whole, so the order of allEventTypes is fixed here along with the
  // texts, and a new type needs an entry above. Each key must also lead back to its own type.
  for (const EventType t : allEventTypes()) {
    got.emplace_back(eventKey(t), eventLabel(t));
    EXPECT_EQ(eventTypeOfKey(eventKey(t)), t);
  }
  EXPECT_EQ(got, expected);
  // Only keys are looked up; a label finds no type.
  EXPECT_FALSE(eventTypeOfKey("Zündung an"));
}

}  // namespace
}  // namespace rovelog::events
