#include "app/dump_format.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/utf8.hpp"

namespace rovelog {
namespace {

constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::size_t kIOKeyWidth = 6;

// printf writes infinities as "inf"; the dump writes them with their sign, the
// way the rest of the program's number texts do.
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[512];  // %f of the largest double needs 309 digits before the point
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Width is counted in characters, not bytes; an invalid byte counts as one.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += base::decodeUtf8(text, pos).len) ++count;
  return count;
}

}  // namespace

std::string deviceTimeText(std::int64_t unixMillis) {
  std::int64_t secs = unixMillis / kMillisPerSecond;
  if (unixMillis % kMillisPerSecond < 0) --secs;  // toward minus infinity
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::to_string(unixMillis);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d",
                              static_cast<std::int64_t>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string formatDumpRow(const DumpRow& row) {
  std::string out = "#" + std::to_string(row.ID) + "  imei=" + row.IMEI + "  " + deviceTimeText(row.TS);
  if (row.Lat && row.Lon) out += "  pos=" + fixed(*row.Lat, 6) + "," + fixed(*row.Lon, 6);
  if (row.Speed) out += "  speed=" + fixed(*row.Speed, 0) + "km/h";
  if (row.Event) out += "  evt=" + std::to_string(*row.Event);
  out += '\n';
  for (const auto& [key, value] : row.IO) {  // std::map<std::string> orders by bytes
    out += "    io ";
    out += key;
    const std::size_t width = characterCount(key);
    if (width < kIOKeyWidth) out.append(kIOKeyWidth - width, ' ');
    out += " = ";
    out += value;
    out += '\n';
  }
  return out;
}

}  // namespace rovelog
