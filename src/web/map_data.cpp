#include "web/map_data.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/json_write.hpp"
#include "base/number_text.hpp"
#include "web/web_url.hpp"

namespace rovelog {

namespace {

// A range the map draws at most: a tracker reporting every second fills a
// day with 86,400 records; more than this would be too much for one page.
constexpr std::size_t kMaxRecords = 200'000;

// A finite number as JSON: the shortest text that reads back the same.
void appendNumber(std::string& out, double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, std::isfinite(value) ? value : 0.0);
  out.append(text, ec == std::errc{} ? end : text);
}

void appendPosition(std::string& out, const RoutePoint& p) {
  out += '[';
  appendNumber(out, p.lon);
  out += ',';
  appendNumber(out, p.lat);
  out += ']';
}

void appendTimes(std::string& out, std::int64_t startMs, std::int64_t endMs) {
  out += "\"start\":";
  base::json::appendString(out, utcMillisText(startMs));
  out += ",\"end\":";
  base::json::appendString(out, utcMillisText(endMs));
  out += ",\"durationS\":";
  out += std::to_string(elapsedMs(startMs, endMs) / 1000);
}

}  // namespace

std::string routeGeoJSON(std::span<const RoutePoint> records, const Route& route) {
  std::string out = "{\"type\":\"FeatureCollection\",\"features\":[";
  bool first = true;
  const auto feature = [&out, &first] {
    if (!first) out += ',';
    first = false;
    out += "{\"type\":\"Feature\",";
  };
  for (const Trip& trip : route.trips) {
    feature();
    out += "\"geometry\":{\"type\":\"LineString\",\"coordinates\":[";
    for (std::size_t i = 0; i < trip.points.size(); ++i) {
      if (i) out += ',';
      appendPosition(out, records[trip.points[i]]);
    }
    out += "]},\"properties\":{\"kind\":\"Fahrt\",";
    appendTimes(out, trip.startMs, trip.endMs);
    out += ",\"distanceKm\":";
    out += base::fixedDecimals(trip.distanceKm, 3);
    out += ",\"maxSpeed\":";
    appendNumber(out, trip.maxSpeed);
    out += "}}";
  }
  for (const Stop& stop : route.stops) {
    feature();
    out += "\"geometry\":{\"type\":\"Point\",\"coordinates\":";
    appendPosition(out, records[stop.first]);
    out += "},\"properties\":{\"kind\":\"Halt\",";
    appendTimes(out, stop.startMs, stop.endMs);
    out += "}}";
  }
  out += "]}";
  return out;
}

void handleMapData(HttpResponse& res, const HttpRequest& req, Store& store, base::Logger& log) {
  const QueryValues values(req.query);
  const std::string imei = values.get("imei");
  if (imei.empty()) {
    plainTextError(res, 400, "imei fehlt");
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto range = parseTimeRange(values.get("from"), values.get("to"), now);
  if (!range) {
    plainTextError(res, 400, range.error().message);
    return;
  }
  std::vector<RoutePoint> points;
  const auto read = store.ScanRecords({imei, range->fromMs, range->toMs, RecordScan::IO::OneKey, "239"},
                                      [&points](const ScannedRecord& row) {
                                        points.push_back(routePoint(row.record));
                                        return points.size() < kMaxRecords;
                                      });
  if (!read) {
    httpError(res, log, "Datensätze nicht lesbar", read.error());
    return;
  }
  const Route route = splitRoute(std::span<const RoutePoint>(points));
  res.status = 200;
  res.set("Content-Type", "application/geo+json");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = routeGeoJSON(points, route);
}

}  // namespace rovelog
