#pragma once

// A device's records as a route: the trips it drove and the stops between
// them. The map page and the exports draw and count from this one split.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tracker/record.hpp"

namespace rovelog {

struct RouteRules {
  // More than this between two records with a position ends a trip.
  std::int64_t maxGapMs = 5 * 60 * 1000;
  // A vehicle that stands (speed 0, or ignition off where the tracker sends
  // it) at least this long has stopped; a shorter halt stays in the trip.
  std::int64_t minStopMs = 3 * 60 * 1000;
};

// What the route needs of one record: small, so that a day of records at one
// a second stays a few megabytes.
struct RoutePoint {
  std::int64_t ts = 0;  // device time, Unix milliseconds
  double lat = 0;
  double lon = 0;
  double speed = 0;       // km/h; NaN where the record carries none
  bool drawable = false;  // a position fix a map can show
  bool standing = false;  // speed 0, or the ignition (IO 239) off
};

RoutePoint routePoint(const Record& r);

struct Trip {
  // Indices into the points (or records) given to splitRoute, in device time
  // order; at least two.
  std::vector<std::size_t> points;
  std::int64_t startMs = 0;  // device time of the first point
  std::int64_t endMs = 0;    // and of the last
  double distanceKm = 0;     // along the points, great-circle
  double maxSpeed = 0;       // km/h, of the points that carry a finite speed
};

struct Stop {
  std::size_t first = 0;  // index of the first standing record
  std::size_t last = 0;   // and of the last
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
};

struct Route {
  std::vector<Trip> trips;
  std::vector<Stop> stops;
};

// Splits the records (or their points) of one device, in any order, into
// trips and stops.
// Records without a position fix are left out, as are positions no map can
// show (not finite, beyond ±90/±180 degrees). A trip ends at a gap of more
// than maxGapMs, and at a stop: it runs up to the stop's first record, and
// the next trip starts at the stop's last one, so the line stays unbroken
// across the stop. A trip of a single record draws no line and is dropped.
Route splitRoute(std::span<const RoutePoint> points, const RouteRules& rules = {});
Route splitRoute(std::span<const Record> records, const RouteRules& rules = {});

// toMs - fromMs, saturated at the ends of the 64-bit range: device times are
// whatever the tracker sent.
std::int64_t elapsedMs(std::int64_t fromMs, std::int64_t toMs);

// Great-circle distance in km between two points in degrees (haversine, mean
// earth radius 6371.0088 km).
double haversineKm(double lat1, double lon1, double lat2, double lon2);

}  // namespace rovelog
