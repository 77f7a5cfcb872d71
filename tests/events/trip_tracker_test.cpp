// The trips marked one point at a time against the map's split of the whole
// route (splitRoute): the same trips, starting and ending at the same times.
#include "events/trip_tracker.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace rovelog::events {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kStart = 1'700'000'000'000;

RoutePoint point(std::int64_t ts, bool standing, bool drawable = true) {
  RoutePoint p;
  p.ts = ts;
  p.lat = 52.5;
  p.lon = 13.4;
  p.speed = standing ? 0 : 40;
  p.standing = standing;
  p.drawable = drawable;
  return p;
}

using Trips = std::vector<std::pair<std::int64_t, std::int64_t>>;  // start, end

// The trips of the marks: each start with its end, in order. A start
// without an end is left open at the back.
Trips marked(const std::vector<RoutePoint>& points, TripTracker tracker = {}) {
  Trips trips;
  bool open = false;
  for (const RoutePoint& p : points) {
    const TripMarks marks = tracker.advance(p, RouteRules{});
    for (int i = 0; i < marks.count; ++i) {
      const TripMark m = marks.marks[static_cast<std::size_t>(i)];
      if (m.start) {
        EXPECT_FALSE(open) << "a trip starts inside another, at " << m.ts;
        trips.emplace_back(m.ts, 0);
        open = true;
      } else {
        EXPECT_TRUE(open) << "a trip ends that did not start, at " << m.ts;
        if (!trips.empty()) trips.back().second = m.ts;
        open = false;
      }
    }
  }
  EXPECT_EQ(open, tracker.inTrip());
  if (open) trips.pop_back();
  return trips;
}

Trips split(const std::vector<RoutePoint>& points) {
  Trips trips;
  for (const Trip& t : splitRoute(std::span<const RoutePoint>(points)).trips) trips.emplace_back(t.startMs, t.endMs);
  return trips;
}

// A point long after the others closes the last trip on both sides (a
// single point after a gap is no trip).
std::vector<RoutePoint> closed(std::vector<RoutePoint> points) {
  points.push_back(point(points.empty() ? kStart : points.back().ts + 24 * 60 * kMinute, true));
  return points;
}

TEST(TripTracker, MarksTheTripsOfTheMap) {
  struct Case {
    std::string name;
    std::vector<RoutePoint> points;
    Trips trips;
  };
  const auto t = [](double minutes) { return kStart + static_cast<std::int64_t>(minutes * kMinute); };
  const std::vector<Case> cases = {
      {"a drive between two stops",
       {point(t(0), true), point(t(4), true), point(t(5), false), point(t(6), false), point(t(7), true),
        point(t(11), true)},
       {{t(4), t(7)}}},
      {"a short halt stays in the trip",
       {point(t(0), false), point(t(1), true), point(t(3), true), point(t(4), false), point(t(5), false)},
       {{t(0), t(5)}}},
      {"a gap ends the trip at the last point before it",
       {point(t(0), false), point(t(1), false), point(t(7), false), point(t(8), false)},
       {{t(0), t(1)}, {t(7), t(8)}}},
      {"a single point between gaps is no trip", {point(t(0), false), point(t(6), false), point(t(12), false)}, {}},
      {"standing from the first point is a stop, no trip",
       {point(t(0), true), point(t(2), true), point(t(3), true)},
       {}},
      {"positions no map can show are left out",
       {point(t(0), false), point(t(1), false, false), point(t(2), false)},
       {{t(0), t(2)}}},
      {"equal times", {point(t(0), false), point(t(0), false), point(t(1), true), point(t(4), true)}, {{t(0), t(1)}}},
  };
  for (const Case& c : cases) {
    const auto points = closed(c.points);
    EXPECT_EQ(split(points), c.trips) << c.name << " (splitRoute)";
    EXPECT_EQ(marked(points), c.trips) << c.name;
  }
}

// Random days of points: moving and standing in runs, gaps now and then,
// sometimes no fix, sometimes two points at one time.
TEST(TripTracker, AgreesWithSplitRouteOnRandomRoutes) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::int64_t> step(0, 90 * kSecond), gap(4 * kMinute, 8 * kMinute);
  std::size_t trips = 0;
  for (int day = 0; day < 300; ++day) {
    std::vector<RoutePoint> points;
    std::int64_t ts = kStart;
    bool standing = percent(rng) < 50;
    const int count = 1 + percent(rng) * 3;
    for (int i = 0; i < count; ++i) {
      const int roll = percent(rng);
      ts += roll < 5 ? gap(rng) : roll < 8 ? 0 : step(rng);
      if (percent(rng) < 15) standing = !standing;
      points.push_back(point(ts, standing, percent(rng) >= 3));
    }
    points = closed(points);
    const Trips expected = split(points);
    ASSERT_EQ(marked(points), expected) << "day " << day;
    trips += expected.size();
  }
  EXPECT_GT(trips, 500u);
}

// After a restart the tracker knows only the newest point: driving goes on
// as a trip (no second start), standing with the ignition off as a stop.
TEST(TripTracker, GoesOnFromTheNewestPoint) {
  const auto t = [](double minutes) { return kStart + static_cast<std::int64_t>(minutes * kMinute); };
  using Marks = std::vector<std::pair<bool, std::int64_t>>;  // start?, time
  struct Case {
    std::string name;
    RoutePoint newest;
    bool ignitionOff;
    std::vector<RoutePoint> next;
    Marks marks;
    bool inTrip;
  } cases[] = {
      {"driving: the trip goes on to the next stop", point(t(0), false), false,
       {point(t(1), false), point(t(2), true), point(t(6), true)}, {{false, t(2)}}, false},
      {"a halt at a light: a stop from there", point(t(0), true), false, {point(t(1), true), point(t(4), true)},
       {{false, t(0)}}, false},
      {"parked: the next trip starts at the last standing point", point(t(0), true), true,
       {point(t(2), true), point(t(3), true), point(t(4), false), point(t(5), false)}, {{true, t(3)}}, true},
      {"parked, then a gap: the trip starts after it", point(t(0), true), true,
       {point(t(10), true), point(t(11), true), point(t(12), false)}, {{true, t(10)}}, true},
      {"driving, then a gap: the trip ends at the newest point", point(t(0), false), false, {point(t(9), false)},
       {{false, t(0)}}, false},
      {"no position: nothing known", point(t(0), false, false), false, {point(t(1), false)}, {}, false},
  };
  for (const Case& c : cases) {
    TripTracker tracker = TripTracker::fromNewest(c.newest, c.ignitionOff);
    Marks marks;
    for (const RoutePoint& p : c.next) {
      const TripMarks m = tracker.advance(p, RouteRules{});
      for (int i = 0; i < m.count; ++i)
        marks.emplace_back(m.marks[static_cast<std::size_t>(i)].start, m.marks[static_cast<std::size_t>(i)].ts);
    }
    EXPECT_EQ(marks, c.marks) << c.name;
    EXPECT_EQ(tracker.inTrip(), c.inTrip) << c.name;
  }
}

}  // namespace
}  // namespace rovelog::events
