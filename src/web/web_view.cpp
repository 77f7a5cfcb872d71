#include "web/web_view.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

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

// Six decimals as printf's %f writes them; infinities and NaN spelled out
// rather than left to the C library's lower-case forms.
std::string sixDecimals(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::string formatLocalDateTime(std::int64_t unixSeconds) {
  const auto tm = localTime(unixSeconds);
  if (!tm) return {};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<std::int64_t>(tm->tm_year) + 1900,
                     tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

std::string formatDeviceTime(std::int64_t unixMillis) { return formatLocalDateTime(floorDiv(unixMillis, 1000)); }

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

std::string speedText(double kmh) {
  if (std::isnan(kmh)) return "NaN km/h";
  if (std::isinf(kmh)) return kmh > 0 ? "+Inf km/h" : "-Inf km/h";
  // printf rounds the exact binary value, ties to the even neighbour.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f km/h", kmh);
  return buf;
}

viewMessage toViewMessage(const WebMessage& msg) {
  viewMessage v;
  v.ID = msg.ID;
  v.Received = formatLocalDateTime(msg.ReceivedAt.seconds.time_since_epoch().count());
  if (msg.DeviceTS) v.DeviceTime = formatDeviceTime(*msg.DeviceTS);
  v.Topic = msg.Topic;
  v.IMEI = msg.IMEI;
  if (msg.Lat && msg.Lon) {
    v.Position = positionText(*msg.Lat, *msg.Lon);
    v.MapLink = mapLink(*msg.Lat, *msg.Lon);
  }
  if (msg.Speed) v.Speed = speedText(*msg.Speed);
  v.Parsed = msg.Parsed;
  v.JSON = prettyJSON(msg.Payload);
  v.Bytes = static_cast<std::int64_t>(msg.Payload.size());
  return v;
}

}  // namespace rovelog
