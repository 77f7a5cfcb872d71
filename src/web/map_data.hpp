#pragma once

// The data behind the map: one device's route over a time range as a GeoJSON
// FeatureCollection (RFC 7946), at "/karte.geojson?imei=…&from=…&to=…".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "store/store.hpp"
#include "tracker/route.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// A device-time range in Unix milliseconds, [fromMs, toMs).
struct TimeRange {
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
  bool operator==(const TimeRange&) const = default;
};

// Reads the range parameters as the map takes them, in the process's local
// time zone: a date ("2026-12-17": from its first moment; as `to`, up to the
// end of that day) or a date and time to the minute ("2026-12-17T08:00").
// Without `from` the range starts 24 hours before its end; without `to` it
// ends at `nowMs`. Fails with a German message for a text that is neither
// form, or a range that ends before it starts.
base::Result<TimeRange> parseTimeRange(std::string_view from, std::string_view to, std::int64_t nowMs);

// The FeatureCollection of a route: one LineString per trip (properties:
// kind "Fahrt", start, end, durationS, distanceKm, maxSpeed) and one Point per
// stop (kind "Halt", start, end, durationS); times as RFC 3339 in UTC.
std::string routeGeoJSON(const DeviceRecords& device, const Route& route);

// GET/HEAD /karte.geojson: 400 without `imei` or with a range that does not
// read; 500 when the store fails.
void handleMapData(HttpResponse& res, const HttpRequest& req, Store& store, base::Logger& log);

}  // namespace rovelog
