#include "web/web_view.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/number_text.hpp"
#include "tracker/command_text.hpp"
#include "tracker/io_names.hpp"
#include "tracker/position_fix.hpp"
#include "web/map_page.hpp"
#include "web/prettyjson.hpp"

namespace rovelog {

namespace {

// The map service the position links point to.
constexpr std::string_view kMapBase = "https://www.openstreetmap.org/";
constexpr int kMapZoom = 16;

std::optional<std::tm> localTime(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::string sixDecimals(double v) { return base::fixedDecimals(v, 6); }

}  // namespace

std::string formatLocalDateTime(std::int64_t unixSeconds) {
  return base::localDateTimeText(unixSeconds).value_or(std::string());
}

std::string formatDeviceTime(std::int64_t unixMillis) {
  return formatLocalDateTime(base::floorDiv(unixMillis, 1000));
}

std::string formatLocalClock(std::int64_t unixSeconds) {
  const auto tm = localTime(unixSeconds);
  if (!tm) return {};
  return fmt::format("{:02}:{:02}:{:02}", tm->tm_hour, tm->tm_min, tm->tm_sec);
}

std::string positionText(double lat, double lon) { return sixDecimals(lat) + ", " + sixDecimals(lon); }

std::string mapLink(double lat, double lon) {
  const std::string la = sixDecimals(lat);
  const std::string lo = sixDecimals(lon);
  return fmt::format("{}?mlat={}&mlon={}#map={}/{}/{}", kMapBase, la, lo, kMapZoom, la, lo);
}

std::string speedText(double kmh) { return base::fixedDecimals(kmh, 0) + " km/h"; }

std::vector<viewIO> ioRows(const std::map<std::string, std::string>& io) {
  std::vector<viewIO> rows;
  rows.reserve(io.size());
  for (const auto& [key, value] : io) {
    viewIO& row = rows.emplace_back();
    row.Key = key;
    if (auto meaning = ioMeaning(key, value)) {
      row.Name = meaning->name;
      row.Value = std::move(meaning->value);
    } else {
      row.Value = value;
    }
  }
  return rows;
}

viewMessage toViewMessage(const WebMessage& msg) {
  viewMessage v;
  v.ID = msg.ID;
  v.Received = formatLocalDateTime(msg.ReceivedAt.seconds.time_since_epoch().count());
  if (msg.DeviceTS) v.DeviceTime = formatDeviceTime(*msg.DeviceTS);
  v.Topic = msg.Topic;
  v.IMEI = msg.IMEI;
  switch (positionState(msg.Lat, msg.Lon)) {
    case PositionState::Fix:
      v.Position = positionText(*msg.Lat, *msg.Lon);
      v.MapLink = mapLink(*msg.Lat, *msg.Lon);
      if (!msg.IMEI.empty() && msg.DeviceTS) {
        constexpr std::int64_t kHourMs = 60 * 60 * 1000;
        const std::int64_t ts = std::clamp(*msg.DeviceTS, std::numeric_limits<std::int64_t>::min() + kHourMs,
                                           std::numeric_limits<std::int64_t>::max() - kHourMs);
        const std::string from = localInputValue(ts - kHourMs), to = localInputValue(ts + kHourMs);
        // A device time the map cannot read back (before 1970, past 9999) gets no link.
        if (parseTimePoint(from) && parseTimePoint(to)) v.RouteURL = mapURL(msg.IMEI, from, to);
      }
      break;
    case PositionState::NoFix: v.Position = kNoFixText; break;
    case PositionState::Unknown: break;
  }
  if (msg.Speed) v.Speed = speedText(*msg.Speed);
  v.Parsed = msg.Parsed;
  if (!msg.Parsed) v.Answer = commandAnswerText(msg.Payload);
  v.JSON = prettyJSON(msg.Payload);
  v.Bytes = static_cast<std::int64_t>(msg.Payload.size());
  v.IO = ioRows(msg.IO);
  return v;
}

std::string deviceLabel(const std::string& imei, const std::map<std::string, std::string>& names) {
  const auto named = names.find(imei);
  if (named == names.end()) return imei;
  return named->second + " (" + imei + ")";
}

}  // namespace rovelog
