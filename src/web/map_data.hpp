#pragma once

// The data behind the map: one device's route over a time range as a GeoJSON
// FeatureCollection (RFC 7946), at "/karte.geojson?imei=…&from=…&to=…", and
// one record's details for a popup, at "/karte/record/{id}".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "store/store.hpp"
#include "trips/route.hpp"
#include "trips/time_range.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// How a route is drawn: at most `maxVertices` vertices in all (stops count
// one each), the record id of every point where `recordIDs` is not empty.
struct RouteDrawing {
  std::span<const std::int64_t> recordIDs;  // parallel to the points
  std::size_t maxVertices = 0;              // 0: every vertex
  std::size_t thinnedEvery = 1;             // every n-th record was kept while reading
};

// The FeatureCollection of a route: one LineString per trip (properties:
// kind "Fahrt", start, end, durationS, distanceKm, maxSpeed, points,
// simplified, and where drawn for the map toleranceM, and recordIds and times
// (device time, Unix milliseconds) parallel to the coordinates) and one Point
// per stop (kind "Halt", start, end, durationS, and recordId); start and end
// as RFC 3339 in UTC.
std::string routeGeoJSON(std::span<const RoutePoint> points, const Route& route, const RouteDrawing& drawing);
inline std::string routeGeoJSON(std::span<const RoutePoint> points, const Route& route) {
  return routeGeoJSON(points, route, RouteDrawing{});
}

// The points of a device's range as the map reads them, in bounded memory:
// past `maxPoints` every second one is dropped and from then on only every
// second record taken (and so on), so that a month at one record a second
// still fits.
struct RoutePoints {
  std::vector<RoutePoint> points;
  std::vector<std::int64_t> recordIDs;
  std::size_t thinnedEvery = 1;
};
base::Result<RoutePoints> readRoutePoints(Store& store, std::string_view imei, const TimeRange& range,
                                          std::size_t maxPoints);

class QueryValues;

// The range of a request's `from` and `to` at `nowMs` (the last 24 hours by
// default); answers 400 with the reason when they do not read.
std::optional<TimeRange> requestRange(HTTPResponse& res, const QueryValues& values, std::int64_t nowMs);
// The wall clock in Unix milliseconds.
std::int64_t nowMillis();

// GET/HEAD /karte.geojson: 400 without `imei` or with a range that does not
// read; 500 when the store fails.
void handleMapData(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log);

// GET/HEAD /karte/record/{id}: one record for a popup as JSON (local time,
// speed, altitude, satellites, angle and the named IO values); 404 for an
// unknown id.
void handleRecordDetails(HTTPResponse& res, std::string_view id, Store& store, base::Logger& log);

}  // namespace rovelog
