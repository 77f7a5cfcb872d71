#pragma once

// The data behind the map: one device's route over a time range as a GeoJSON
// FeatureCollection (RFC 7946), at "/karte.geojson?imei=…&from=…&to=…".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "store/store.hpp"
#include "store/time_range.hpp"
#include "tracker/route.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// The FeatureCollection of a route: one LineString per trip (properties:
// kind "Fahrt", start, end, durationS, distanceKm, maxSpeed) and one Point per
// stop (kind "Halt", start, end, durationS); times as RFC 3339 in UTC.
std::string routeGeoJSON(std::span<const RoutePoint> points, const Route& route);

// GET/HEAD /karte.geojson: 400 without `imei` or with a range that does not
// read; 500 when the store fails.
void handleMapData(HttpResponse& res, const HttpRequest& req, Store& store, base::Logger& log);

}  // namespace rovelog
