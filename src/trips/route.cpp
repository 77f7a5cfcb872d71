#include "trips/route.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "tracker/position_fix.hpp"

namespace rovelog {

namespace {

constexpr double kEarthRadiusKm = 6371.0088;

// Standing still: speed 0, or the ignition (IO 239) off.
bool standing(const Record& r) {
  if (r.Speed && *r.Speed == 0) return true;
  const auto ignition = r.IO.find("239");
  return ignition != r.IO.end() && ignition->second == "0";
}

// A position a map can show: a fix, finite and within the ranges of degrees
// (the decoder reads "NaN" and "Inf" as numbers).
bool drawable(const Record& r) {
  if (positionState(r.Lat, r.Lon) != PositionState::Fix) return false;
  return std::isfinite(*r.Lat) && std::isfinite(*r.Lon) && std::abs(*r.Lat) <= 90 && std::abs(*r.Lon) <= 180;
}

}  // namespace

RoutePoint routePoint(const Record& r) {
  RoutePoint p;
  p.ts = r.TS;
  p.drawable = drawable(r);
  if (p.drawable) {
    p.lat = *r.Lat;
    p.lon = *r.Lon;
  }
  p.speed = r.Speed ? *r.Speed : std::numeric_limits<double>::quiet_NaN();
  p.standing = standing(r);
  return p;
}

std::int64_t elapsedMs(std::int64_t fromMs, std::int64_t toMs) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(toMs, fromMs, &difference))
    return toMs > fromMs ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return difference;
}

double haversineKm(double lat1, double lon1, double lat2, double lon2) {
  const double toRad = std::numbers::pi / 180.0;
  const double dLat = (lat2 - lat1) * toRad;
  const double dLon = (lon2 - lon1) * toRad;
  const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(lat1 * toRad) * std::cos(lat2 * toRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
  return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(a)));
}

Route splitRoute(std::span<const RoutePoint> records, const RouteRules& rules) {
  // The records with a position, in device time order.
  std::vector<std::size_t> order;
  order.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].drawable) order.push_back(i);
  // Equal times keep the order they were given in (the store's order).
  std::sort(order.begin(), order.end(), [&records](std::size_t a, std::size_t b) {
    return records[a].ts != records[b].ts ? records[a].ts < records[b].ts : a < b;
  });

  Route route;
  // Stops first: runs of standing records without a gap, long enough.
  // inStop[k] marks the records order[k] that belong to a stop.
  std::vector<char> inStop(order.size(), 0);
  for (std::size_t k = 0; k < order.size();) {
    if (!records[order[k]].standing) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end + 1 < order.size() && records[order[end + 1]].standing &&
           elapsedMs(records[order[end]].ts, records[order[end + 1]].ts) <= rules.maxGapMs)
      ++end;
    const std::int64_t start = records[order[k]].ts;
    const std::int64_t finish = records[order[end]].ts;
    if (elapsedMs(start, finish) >= rules.minStopMs) {
      route.stops.push_back(Stop{order[k], order[end], start, finish});
      for (std::size_t j = k; j <= end; ++j) inStop[j] = 1;
    }
    k = end + 1;
  }

  Trip trip;
  const auto close = [&route, &trip, &records] {
    if (trip.points.size() >= 2) {
      trip.startMs = records[trip.points.front()].ts;
      trip.endMs = records[trip.points.back()].ts;
      route.trips.push_back(std::move(trip));
    }
    trip = Trip{};
  };
  const auto add = [&trip, &records](std::size_t index) {
    const RoutePoint& r = records[index];
    if (!trip.points.empty()) {
      const RoutePoint& previous = records[trip.points.back()];
      trip.distanceKm += haversineKm(previous.lat, previous.lon, r.lat, r.lon);
    }
    if (std::isfinite(r.speed)) trip.maxSpeed = std::max(trip.maxSpeed, r.speed);
    trip.points.push_back(index);
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t index = order[k];
    if (k > 0 && elapsedMs(records[order[k - 1]].ts, records[index].ts) > rules.maxGapMs) close();
    if (inStop[k]) {
      // The trip arrives at the stop's first record; the next one leaves
      // from its last. (Two neighbours in stops with no gap between them
      // are in the same stop: a stop is a whole run of standing records.)
      const bool first = k == 0 || !inStop[k - 1];
      const bool last = k + 1 == order.size() || !inStop[k + 1];
      if (first) {
        add(index);
        close();
      }
      if (last) add(index);
      continue;
    }
    add(index);
  }
  close();
  return route;
}

Route splitRoute(std::span<const Record> records, const RouteRules& rules) {
  std::vector<RoutePoint> points;
  points.reserve(records.size());
  for (const Record& r : records) points.push_back(routePoint(r));
  return splitRoute(std::span<const RoutePoint>(points), rules);
}

}  // namespace rovelog
