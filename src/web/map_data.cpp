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

constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
// A range the map draws at most: a tracker reporting every second fills a
// day with 86,400 records; more than this would be too much for one page.
constexpr std::int64_t kMaxRecords = 200'000;

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM" as local time; `dateOnly` says which.
std::optional<std::int64_t> localMillis(std::string_view text, bool& dateOnly) {
  const auto number = [&text](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  dateOnly = text.size() == 10;
  if (text.size() != 10 && text.size() != 16) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  int hour = 0, minute = 0;
  if (!dateOnly) {
    if (text[10] != 'T' || text[13] != ':') return std::nullopt;
    const auto h = number(11, 2), m = number(14, 2);
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    hour = *h;
    minute = *m;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok() || *year < 1970) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;  // the zone's rule for that day
  const std::time_t seconds = std::mktime(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * 1000;
}

std::string utcText(std::int64_t ms) {
  const std::int64_t seconds = base::floorDiv(ms, 1000);
  const auto millis = static_cast<int>(ms - seconds * 1000);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

// A finite number as JSON: the shortest text that reads back the same.
void appendNumber(std::string& out, double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, std::isfinite(value) ? value : 0.0);
  out.append(text, ec == std::errc{} ? end : text);
}

void appendPosition(std::string& out, const Record& r) {
  out += '[';
  appendNumber(out, *r.Lon);
  out += ',';
  appendNumber(out, *r.Lat);
  out += ']';
}

void appendTimes(std::string& out, std::int64_t startMs, std::int64_t endMs) {
  out += "\"start\":";
  base::json::appendString(out, utcText(startMs));
  out += ",\"end\":";
  base::json::appendString(out, utcText(endMs));
  out += ",\"durationS\":";
  out += std::to_string(elapsedMs(startMs, endMs) / 1000);
}

}  // namespace

base::Result<TimeRange> parseTimeRange(std::string_view from, std::string_view to, std::int64_t nowMs) {
  TimeRange range{nowMs - kDayMs, nowMs};
  bool dateOnly = false;
  if (!to.empty()) {
    const auto end = localMillis(to, dateOnly);
    if (!end)
      return base::fail("ungültiges Ende \"" + std::string(to) + "\" (erwartet 2026-12-17 oder 2026-12-17T08:00)");
    // A date as the end takes in the whole of that day.
    range.toMs = dateOnly ? *localMillis(std::string(to) + "T23:59", dateOnly) + 60 * 1000 : *end;
    range.fromMs = range.toMs - kDayMs;
  }
  if (!from.empty()) {
    const auto start = localMillis(from, dateOnly);
    if (!start)
      return base::fail("ungültiger Anfang \"" + std::string(from) + "\" (erwartet 2026-12-17 oder 2026-12-17T08:00)");
    range.fromMs = *start;
  }
  if (range.toMs <= range.fromMs) return base::fail("der Zeitraum endet vor seinem Anfang");
  return range;
}

std::string routeGeoJSON(const DeviceRecords& device, const Route& route) {
  const auto& records = device.records;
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
  auto device = store.RecordsInRange(imei, range->fromMs, range->toMs, kMaxRecords);
  if (!device) {
    httpError(res, log, "Datensätze nicht lesbar", device.error());
    return;
  }
  const Route route = splitRoute(device->records);
  res.status = 200;
  res.set("Content-Type", "application/geo+json");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = routeGeoJSON(*device, route);
}

}  // namespace rovelog
