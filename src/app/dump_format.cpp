#include "app/dump_format.hpp"

#include <string>
#include <string_view>

#include "base/number_text.hpp"
#include "base/utf8.hpp"
#include "tracker/io_names.hpp"
#include "tracker/position_fix.hpp"

namespace rovelog {
namespace {

constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::size_t kIOKeyWidth = 6;

// Width is counted in characters, not bytes; an invalid byte counts as one.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += base::decodeUTF8(text, pos).len) ++count;
  return count;
}

}  // namespace

std::string deviceTimeText(std::int64_t unixMillis) {
  return base::localDateTimeText(base::floorDiv(unixMillis, kMillisPerSecond)).value_or(std::to_string(unixMillis));
}

std::string formatDumpRow(const DumpRow& row, std::string_view name) {
  std::string out = "#" + std::to_string(row.ID) + "  imei=" + row.IMEI + "  " + deviceTimeText(row.TS);
  switch (positionState(row.Lat, row.Lon)) {
    case PositionState::Fix:
      out += "  pos=" + base::fixedDecimals(*row.Lat, 6) + "," + base::fixedDecimals(*row.Lon, 6);
      break;
    case PositionState::NoFix: out += "  pos=kein Fix"; break;
    case PositionState::Unknown: break;
  }
  if (row.Speed) out += "  speed=" + base::fixedDecimals(*row.Speed, 0) + "km/h";
  if (row.Event) out += "  evt=" + std::to_string(*row.Event);
  if (!name.empty()) {
    out += "  ";
    out += name;
  }
  out += '\n';
  for (const auto& [key, value] : row.IO) {  // std::map<std::string> orders by bytes
    out += "    io ";
    out += key;
    const std::size_t width = characterCount(key);
    if (width < kIOKeyWidth) out.append(kIOKeyWidth - width, ' ');
    out += " = ";
    out += value;
    // The meaning after the raw value, so that what reads the raw value
    // still finds it where it was; an unknown id gets nothing.
    if (const auto meaning = ioMeaning(key, value)) {
      out += "  ";
      out += meaning->text();
    }
    out += '\n';
  }
  return out;
}

}  // namespace rovelog
