// GeoJSON (RFC 7946): the map's trips and stops of every device in the range,
// or every record as a Point feature with its values.
#include <cmath>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "base/json_write.hpp"
#include "trips/route.hpp"
#include "trips/time_range.hpp"
#include "web/export_writers.hpp"
#include "web/map_data.hpp"

namespace rovelog::exporting {

namespace {

constexpr std::string_view kHead = "{\"type\":\"FeatureCollection\",\"features\":[";
constexpr std::string_view kTail = "]}\n";
constexpr std::string_view kPropertiesKey = "\"properties\":{";

// JSON has no text for the values that are no finite number.
void appendJSONNumber(std::string& out, double value) {
  if (std::isfinite(value)) {
    appendNumber(out, value);
  } else {
    out += "null";
  }
}

// The features of the map's collection for one device, each with the device
// as its first property: what lies between the collection's brackets of
// routeGeoJSON, whose property objects hold only names of its own and numbers.
void appendDeviceFeatures(std::string& out, bool& first, std::string_view imei, const std::string* name,
                          std::span<const RoutePoint> points) {
  const Route route = splitRoute(points);
  const std::string collection = routeGeoJSON(points, route);
  std::string_view features(collection);
  const std::size_t open = features.find('[');
  const std::size_t close = features.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return;
  features = features.substr(open + 1, close - open - 1);
  if (!first) out += ',';
  first = false;
  std::string device = "\"imei\":";
  base::json::appendString(device, imei);
  if (name) {
    device += ",\"name\":";
    base::json::appendString(device, *name);
  }
  device += ',';
  for (std::size_t at = 0;;) {
    const std::size_t key = features.find(kPropertiesKey, at);
    if (key == std::string_view::npos) {
      out += features.substr(at);
      break;
    }
    const std::size_t after = key + kPropertiesKey.size();
    out += features.substr(at, after - at);
    out += device;
    at = after;
  }
}

void appendProperty(std::string& out, std::string_view name) {
  out += ',';
  base::json::appendString(out, name);
  out += ':';
}

// The properties every point may have; an IO key of the same name is written
// as "io <key>" so that no name appears twice.
constexpr std::string_view kPointProperties[] = {"imei", "name",  "time",     "alt",      "angle",
                                                 "speed", "sats", "event", "priority", "messageId"};

std::string ioPropertyName(std::string_view key) {
  for (const std::string_view taken : kPointProperties)
    if (key == taken) return "io " + std::string(key);
  return ioKeyLabel(key);
}

// The name of `imei` in `names`; null where it has none.
const std::string* nameOf(const std::map<std::string, std::string>& names, const std::string& imei) {
  const auto named = names.find(imei);
  return named == names.end() ? nullptr : &named->second;
}

}  // namespace

base::Status writeRouteGeoJSON(ReadSession& session, const RecordScan& range, Output& out) {
  auto names = session.deviceNames();
  if (!names) return base::fail(std::move(names.error()));
  out.text() += kHead;
  std::vector<RoutePoint> points;
  bool first = true;
  const auto add = [&points](const ScannedRecord& row) { points.push_back(routePoint(row.record)); };
  const auto finish = [&](const std::string& imei) {
    appendDeviceFeatures(out.text(), first, imei, nameOf(*names, imei), points);
    points.clear();
    return out.flushIfFull();
  };
  if (auto read = scanRouteByDevice(session, range, add, finish); !read) return read;
  out.text() += kTail;
  return {};
}

base::Status writePointsGeoJSON(ReadSession& session, const RecordScan& range, Output& out) {
  auto names = session.deviceNames();
  if (!names) return base::fail(std::move(names.error()));
  std::string& text = out.text();
  text += kHead;
  bool first = true;
  bool refused = false;
  const RecordScan scan(range.imei, range.fromMs, range.toMs, RecordScan::IO::All);
  auto read = session.scanRecords(scan, [&](const ScannedRecord& row) {
    const Record& r = row.record;
    if (!first) text += ',';
    first = false;
    text += "\n{\"type\":\"Feature\",\"geometry\":";
    const RoutePoint point = routePoint(r);
    if (point.drawable) {
      text += "{\"type\":\"Point\",\"coordinates\":[";
      appendNumber(text, point.lon);
      text += ',';
      appendNumber(text, point.lat);
      text += "]}";
    } else {
      text += "null";
    }
    text += ",\"properties\":{\"imei\":";
    base::json::appendString(text, row.IMEI);
    if (const std::string* name = nameOf(*names, row.IMEI)) {
      appendProperty(text, "name");
      base::json::appendString(text, *name);
    }
    appendProperty(text, "time");
    base::json::appendString(text, utcMillisText(r.TS));
    const std::pair<std::string_view, const std::optional<double>*> reals[] = {
        {"alt", &r.Alt}, {"angle", &r.Angle}, {"speed", &r.Speed}};
    for (const auto& [name, value] : reals) {
      if (!*value) continue;
      appendProperty(text, name);
      appendJSONNumber(text, **value);
    }
    const std::pair<std::string_view, const std::optional<std::int64_t>*> integers[] = {
        {"sats", &r.Sats}, {"event", &r.Event}, {"priority", &r.Priority}};
    for (const auto& [name, value] : integers) {
      if (!*value) continue;
      appendProperty(text, name);
      text += std::to_string(**value);
    }
    if (row.rawID != 0) {
      appendProperty(text, "messageId");
      text += std::to_string(row.rawID);
    }
    for (const auto& [key, value] : r.IO) {
      appendProperty(text, ioPropertyName(key));
      base::json::appendString(text, value);
    }
    text += "}}";
    refused = !out.flushIfFull();
    return !refused;
  });
  if (!read) return read;
  if (refused) return base::fail(Output::refused());
  text += kTail;
  return {};
}

}  // namespace rovelog::exporting
