/*
 * Feeds small hand-made record lists to splitRoute and checks which trips and stops come out, then
 * checks the distance and time helpers by themselves. Records come from at() or extreme(), go
 * through splitRoute, and shape() reduces the resulting Route to index lists that a table case can
 * compare with ==. The indices are positions in the input vector, not ranks in time. Times,
 * distance and top speed, which shape() drops, have a test of their own.
 */
#include "trips/route.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace rovelog {
namespace {

constexpr std::int64_t kMinute = 60 * 1000;
constexpr std::int64_t kStart = 1'700'000'000'000;

// A record `minute` minutes after kStart, `north` hundredths of a degree north
// of 54.0/25.0, at `speed` km/h.
Record at(double minute, double north, double speed) {
  Record r;
  // The product is a double until the cast, so fractions of a minute survive: at(2.5, ...) lies
  // 150000 ms after kStart.
  r.TS = kStart + static_cast<std::int64_t>(minute * kMinute);
  // One step of `north` is about 1.11 km. The longitude stays fixed, so distances between these
  // records depend on latitude alone.
  r.Lat = 54.0 + north / 100;
  r.Lon = 25.0;
  r.Speed = speed;
  return r;
}

// Overwrites the timestamp instead of passing minutes, because a double could not carry the 64-bit
// limits exactly.
Record extreme(std::int64_t ts, double speed) {
  Record r = at(0, 0, speed);
  r.TS = ts;
  return r;
}

// The trips as lists of record indices, the stops as [first, last] pairs.
struct Shape {
  // A trip and a stop may share a record: the one that begins a stop also ends the trip before it,
  // and the one that ends the stop begins the next trip. Records inside a stop are in no trip.
  std::vector<std::vector<std::size_t>> trips;
  std::vector<std::pair<std::size_t, std::size_t>> stops;
};

Shape shape(const Route& route) {
  Shape s;
  for (const auto& t : route.trips) s.trips.push_back(t.points);
  for (const auto& st : route.stops) s.stops.emplace_back(st.first, st.last);
  return s;
}

// The table brackets the limits. From minute 1 to 7 is a gap of six minutes and splits, 0 to 5
// does not; standing from minute 1 to 4 splits, 1 to 3 does not.
TEST(Route, SplitsIntoTripsAndStops) {
  struct Case {
    std::string name;
    std::vector<Record> records;
    std::vector<std::vector<std::size_t>> trips;
    std::vector<std::pair<std::size_t, std::size_t>> stops;
  };
  // Latitude and longitude both 0 count as no fix, although the speed says the vehicle moves.
  Record noFix = at(2, 0, 50);
  noFix.Lat = 0;
  noFix.Lon = 0;
  Record notANumber = at(2, 0, 50);
  notANumber.Lat = std::nan("");
  Record offTheMap = at(2, 0, 50);
  offTheMap.Lon = 181;
  Record ignitionOff = at(4, 2, 0);
  // Without a speed, only IO 239 being "0" can make this record count as standing.
  ignitionOff.Speed.reset();
  ignitionOff.IO["239"] = "0";
  Record ignitionOff2 = ignitionOff;
  // Minute 8, so the ignition is off for four minutes: long enough for a stop, yet short enough
  // not to be a gap.
  ignitionOff2.TS += 4 * kMinute;
  // Expected indices are in time order, so records given at minutes 2, 0 and 1 yield {1, 2, 0}. In
  // the 64-bit case the difference of the two times does not fit the type; the pair still has to
  // count as a gap, which leaves two lone records and no trip.
  const std::vector<Case> cases = {
      {"one trip", {at(0, 0, 30), at(1, 1, 50), at(2, 2, 40)}, {{0, 1, 2}}, {}},
      {"a gap of more than 5 minutes ends the trip",
       {at(0, 0, 30), at(1, 1, 50), at(7, 2, 40), at(8, 3, 40)},
       {{0, 1}, {2, 3}},
       {}},
      {"a gap of exactly 5 minutes does not", {at(0, 0, 30), at(5, 1, 50)}, {{0, 1}}, {}},
      {"a stop of 3 minutes splits, the line runs through its ends",
       {at(0, 0, 30), at(1, 1, 0), at(2.5, 1, 0), at(4, 1, 0), at(5, 2, 40), at(6, 3, 40)},
       {{0, 1}, {3, 4, 5}},
       {{1, 3}}},
      {"a halt of 2 minutes stays in the trip",
       {at(0, 0, 30), at(1, 1, 0), at(3, 1, 0), at(4, 2, 40)},
       {{0, 1, 2, 3}},
       {}},
      {"no-fix records are left out", {at(0, 0, 30), at(1, 1, 50), noFix, at(3, 2, 40)}, {{0, 1, 3}}, {}},
      {"positions no map can show are left out",
       {at(0, 0, 30), notANumber, offTheMap, at(3, 2, 40)},
       {{0, 3}},
       {}},
      {"ignition off counts as standing",
       {at(0, 0, 30), at(2, 1, 50), ignitionOff, ignitionOff2, at(9, 3, 40), at(10, 4, 40)},
       {{0, 1, 2}, {3, 4, 5}},
       {{2, 3}}},
      {"device times at the ends of the 64-bit range",
       {extreme(std::numeric_limits<std::int64_t>::min(), 30), extreme(std::numeric_limits<std::int64_t>::max(), 30)},
       {},
       {}},
      {"records in any order", {at(2, 2, 40), at(0, 0, 30), at(1, 1, 50)}, {{1, 2, 0}}, {}},
      {"a single record draws no trip", {at(0, 0, 30)}, {}, {}},
      {"standing all along: one stop, no trip", {at(0, 0, 0), at(2, 0, 0), at(4, 0, 0)}, {}, {{0, 2}}},
      {"two stops apart by a gap are two stops",
       {at(0, 0, 0), at(4, 0, 0), at(10, 1, 0), at(14, 1, 0), at(15, 2, 30)},
       {{3, 4}},
       {{0, 1}, {2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape s = shape(splitRoute(c.records));
    EXPECT_EQ(s.trips, c.trips);
    EXPECT_EQ(s.stops, c.stops);
  }
}

// The vehicle stands from minute 3 to 7, so record 3 closes the trip and opens the stop. It lies
// where record 2 does and adds no distance.
TEST(Route, TripAndStopFigures) {
  const std::vector<Record> records = {at(0, 0, 30), at(1, 1, 72.5), at(2, 2, 40), at(3, 2, 0), at(7, 2, 0)};
  const Route route = splitRoute(records);
  ASSERT_EQ(route.trips.size(), 1u);
  const Trip& trip = route.trips[0];
  EXPECT_EQ(trip.startMs, kStart);
  EXPECT_EQ(trip.endMs, kStart + 3 * kMinute);
  // 0.02 degrees of latitude, about 2.224 km.
  EXPECT_NEAR(trip.distanceKm, 2.2239, 0.001);
  EXPECT_DOUBLE_EQ(trip.maxSpeed, 72.5);
  ASSERT_EQ(route.stops.size(), 1u);
  EXPECT_EQ(route.stops[0].startMs, kStart + 3 * kMinute);
  EXPECT_EQ(route.stops[0].endMs, kStart + 7 * kMinute);
}

TEST(Route, HaversineKnownDistances) {
  // One degree of a great circle is the radius times pi / 180: 6371.0088 km gives 111.195 km.
  EXPECT_NEAR(haversineKm(0, 0, 1, 0), 111.195, 0.001);
  EXPECT_NEAR(haversineKm(0, 0, 0, 180), 20015.1, 0.1);  // half the equator
  EXPECT_DOUBLE_EQ(haversineKm(54.68, 25.28, 54.68, 25.28), 0.0);
  // The true difference is 2^64 - 1, so the result saturates at the limit of its sign instead of
  // wrapping.
  EXPECT_EQ(elapsedMs(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(elapsedMs(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(elapsedMs(1000, 250), -750);
  // Any two points: the spherical law of cosines gives the same distance
  // (it is only less precise for very close points).
  const double toRad = std::numbers::pi / 180;
  const double lat1 = 54.6872 * toRad, lon1 = 25.2797 * toRad, lat2 = 54.8985 * toRad, lon2 = 23.9036 * toRad;
  // The radius has to match the one haversineKm uses, or the two formulas would differ by far more
  // than the tolerance of 1e-6 km.
  const double cosines = 6371.0088 * std::acos(std::sin(lat1) * std::sin(lat2) +
                                               std::cos(lat1) * std::cos(lat2) * std::cos(lon2 - lon1));
  EXPECT_NEAR(haversineKm(54.6872, 25.2797, 54.8985, 23.9036), cosines, 1e-6);
  // Swapping the two ends must not change the distance.
  EXPECT_DOUBLE_EQ(haversineKm(54.6872, 25.2797, 54.8985, 23.9036), haversineKm(54.8985, 23.9036, 54.6872, 25.2797));
}

}  // namespace
}  // namespace rovelog
