#include "web/map_data.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/json_write.hpp"
#include "base/number_text.hpp"
#include "tracker/position_fix.hpp"
#include "trips/route_simplify.hpp"
#include "web/web_url.hpp"
#include "web/web_view.hpp"

namespace rovelog {

namespace {

// What the map's data route holds and sends at most: a tracker reporting every
// second fills a day with 86,400 records and a week with 604,800; a browser
// draws a few thousand vertices without effort.
constexpr std::size_t kMaxPoints = 400'000;
constexpr std::size_t kMaxVertices = 5'000;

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

// The value `of` each vertex, as a JSON array of integers.
template <typename Of>
void appendPerVertex(std::string& out, const std::vector<std::size_t>& vertices, Of of) {
  out += '[';
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(of(vertices[i]));
  }
  out += ']';
}

}  // namespace

std::string routeGeoJSON(std::span<const RoutePoint> points, const Route& route, const RouteDrawing& drawing) {
  std::vector<std::vector<std::size_t>> lines;
  lines.reserve(route.trips.size());
  for (const Trip& trip : route.trips) lines.push_back(trip.points);
  SimplifiedLines drawn;
  if (drawing.maxVertices == 0) {
    drawn.lines = std::move(lines);
  } else {
    const std::size_t room = drawing.maxVertices > route.stops.size() ? drawing.maxVertices - route.stops.size() : 0;
    drawn = simplifyLines(points, lines, room);
  }
  const bool withIDs = !drawing.recordIDs.empty();

  std::string out = "{\"type\":\"FeatureCollection\",\"features\":[";
  bool first = true;
  const auto feature = [&out, &first] {
    if (!first) out += ',';
    first = false;
    out += "{\"type\":\"Feature\",";
  };
  for (std::size_t t = 0; t < route.trips.size(); ++t) {
    const Trip& trip = route.trips[t];
    const auto& vertices = drawn.lines[t];
    feature();
    out += "\"geometry\":{\"type\":\"LineString\",\"coordinates\":[";
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      if (i) out += ',';
      appendPosition(out, points[vertices[i]]);
    }
    out += "]},\"properties\":{\"kind\":\"Fahrt\",";
    appendTimes(out, trip.startMs, trip.endMs);
    out += ",\"distanceKm\":";
    out += base::fixedDecimals(trip.distanceKm, 3);
    out += ",\"maxSpeed\":";
    appendNumber(out, trip.maxSpeed);
    out += ",\"points\":";
    out += std::to_string(trip.points.size());
    const bool simplified = vertices.size() < trip.points.size() || drawing.thinnedEvery > 1;
    out += simplified ? ",\"simplified\":true" : ",\"simplified\":false";
    if (drawing.maxVertices != 0) {
      out += ",\"toleranceM\":";
      out += base::fixedDecimals(drawn.toleranceM, 1);
    }
    if (drawing.thinnedEvery > 1) {
      out += ",\"thinnedEvery\":";
      out += std::to_string(drawing.thinnedEvery);
    }
    if (withIDs) {
      out += ",\"recordIds\":";
      appendPerVertex(out, vertices, [&drawing](std::size_t i) { return drawing.recordIDs[i]; });
      out += ",\"times\":";
      appendPerVertex(out, vertices, [points](std::size_t i) { return points[i].ts; });
    }
    out += "}}";
  }
  for (const Stop& stop : route.stops) {
    feature();
    out += "\"geometry\":{\"type\":\"Point\",\"coordinates\":";
    appendPosition(out, points[stop.first]);
    out += "},\"properties\":{\"kind\":\"Halt\",";
    appendTimes(out, stop.startMs, stop.endMs);
    if (withIDs) {
      out += ",\"recordId\":";
      out += std::to_string(drawing.recordIDs[stop.first]);
    }
    out += "}}";
  }
  out += "]}";
  return out;
}

base::Result<RoutePoints> readRoutePoints(Store& store, std::string_view imei, const TimeRange& range,
                                          std::size_t maxPoints) {
  RoutePoints out;
  std::size_t seen = 0;
  const auto read = store.ScanRecords(
      {std::string(imei), range.fromMs, range.toMs, RecordScan::IO::OneKey, "239"},
      [&out, &seen, maxPoints](const ScannedRecord& row) {
        if (seen++ % out.thinnedEvery != 0) return true;
        if (out.points.size() >= maxPoints) {
          // Keep every second point; from here on take every second record of
          // those taken so far, which keeps the spacing even.
          std::size_t kept = 0;
          for (std::size_t i = 0; i < out.points.size(); i += 2, ++kept) {
            out.points[kept] = out.points[i];
            out.recordIDs[kept] = out.recordIDs[i];
          }
          out.points.resize(kept);
          out.recordIDs.resize(kept);
          out.thinnedEvery *= 2;
          if ((seen - 1) % out.thinnedEvery != 0) return true;
        }
        out.points.push_back(routePoint(row.record));
        out.recordIDs.push_back(row.recordID);
        return true;
      });
  if (!read) return base::fail(std::move(read.error()));
  return out;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<TimeRange> requestRange(HTTPResponse& res, const QueryValues& values, std::int64_t nowMs) {
  auto range = parseTimeRange(values.get("from"), values.get("to"), nowMs);
  if (!range) {
    plainTextError(res, 400, range.error().message);
    return std::nullopt;
  }
  return *range;
}

void handleMapData(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log) {
  const QueryValues values(req.query);
  const std::string imei = values.get("imei");
  if (imei.empty()) {
    plainTextError(res, 400, "imei fehlt");
    return;
  }
  const auto range = requestRange(res, values, nowMillis());
  if (!range) return;
  auto read = readRoutePoints(store, imei, *range, kMaxPoints);
  if (!read) {
    httpError(res, log, "Datensätze nicht lesbar", read.error());
    return;
  }
  const Route route = splitRoute(std::span<const RoutePoint>(read->points));
  res.status = 200;
  res.set("Content-Type", "application/geo+json");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Cache-Control", "no-store");
  res.body = routeGeoJSON(read->points, route, {read->recordIDs, kMaxVertices, read->thinnedEvery});
}

void handleRecordDetails(HTTPResponse& res, std::string_view id, Store& store, base::Logger& log) {
  const auto number = parseDecimal(id);
  if (!number) {
    plainTextError(res, 400, "ungueltige ID");
    return;
  }
  auto found = store.RecordByID(*number);
  if (!found) {
    httpError(res, log, "Datensatz nicht lesbar", found.error());
    return;
  }
  if (!*found) {
    plainTextError(res, 404, "Datensatz nicht gefunden");
    return;
  }
  const ScannedRecord& row = **found;
  const Record& r = row.record;
  std::string out = "{\"id\":";
  out += std::to_string(row.recordID);
  out += ",\"imei\":";
  base::json::appendString(out, row.IMEI);
  out += ",\"time\":";
  base::json::appendString(out, formatDeviceTime(r.TS));
  const auto optional = [&out](std::string_view name, std::string text) {
    out += ",\"";
    out += name;
    out += "\":";
    if (text.empty()) {
      out += "null";
    } else {
      base::json::appendString(out, text);
    }
  };
  std::string position;
  switch (positionState(r.Lat, r.Lon)) {
    case PositionState::Fix: position = positionText(*r.Lat, *r.Lon); break;
    case PositionState::NoFix: position = kNoFixText; break;
    case PositionState::Unknown: break;
  }
  optional("position", std::move(position));
  optional("speed", r.Speed ? speedText(*r.Speed) : std::string());
  optional("altitude", r.Alt ? base::fixedDecimals(*r.Alt, 0) + " m" : std::string());
  optional("angle", r.Angle ? base::fixedDecimals(*r.Angle, 0) + "°" : std::string());
  optional("satellites", r.Sats ? std::to_string(*r.Sats) : std::string());
  out += ",\"io\":[";
  bool first = true;
  for (const viewIO& io : ioRows(r.IO)) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    base::json::appendString(out, io.Name);
    out += ",\"value\":";
    base::json::appendString(out, io.Value);
    out += ",\"key\":";
    base::json::appendString(out, io.Key);
    out += '}';
  }
  out += "]}";
  res.status = 200;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = std::move(out);
}

}  // namespace rovelog
