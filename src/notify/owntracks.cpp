/*
 * Builds the location JSON as text in one pass: the coordinates are required and come first, and
 * each later number is appended with its own leading comma. IO values arrive as text and pass
 * through ioNumber and then rounded; an empty optional from either leaves the field out, except
 * for the accuracy, which falls back to a default. The topic and the tracker id are derived from
 * the IMEI and the name alone.
 */
#include "notify/owntracks.hpp"

#include <charconv>
#include <cmath>

#include "base/json_write.hpp"
#include "tracker/position_fix.hpp"

namespace rovelog::notify {
namespace {

// An IO value's text as a finite number; nullopt where it is none.
std::optional<double> ioNumber(const std::map<std::string, std::string>& io, std::string_view key) {
  const auto it = io.find(std::string(key));
  if (it == io.end()) return std::nullopt;
  const std::string& text = it->second;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12 V" or a quoted "12" counts as no number. from_chars
  // also accepts "inf" and "nan", which JSON can't carry.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Whole numbers only where the double fits an int64 comfortably.
std::optional<std::int64_t> rounded(const std::optional<double>& value) {
  // llround has no defined result for a value outside its range, so the bounds are checked before
  // the call.
  if (!value || !std::isfinite(*value) || std::fabs(*value) > 1e15) return std::nullopt;
  return std::llround(*value);
}

// Writes the shortest text that reads back as the same double, with a point whatever the locale;
// 32 bytes hold any such text. The value must be finite.
void appendDouble(std::string& out, double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// The leading comma needs a member already written before it, and the key goes in unescaped, so
// pass plain literals only.
void appendField(std::string& out, std::string_view key, std::int64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last `count` code points of `text` (fewer where it has fewer).
std::string_view lastCodePoints(std::string_view text, int count) {
  std::size_t start = text.size();
  for (int n = 0; n < count && start > 0; ++n) {
    // Steps back one byte, then on to the lead byte of that character, so a multi-byte one is
    // never cut: "Bär" with count 2 gives "är".
    --start;
    while (start > 0 && isContinuation(text[start])) --start;
  }
  return text.substr(start);
}

}  // namespace

std::string ownTracksTopic(std::string_view imei) {
  std::string topic(kOwnTracksTopicPrefix);
  topic += imei;
  return topic;
}

std::string ownTracksTrackerID(std::string_view name, std::string_view imei) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return std::string(lastCodePoints(name.empty() ? imei : name, 2));
}

std::int64_t accuracyMetres(const std::map<std::string, std::string>& io) {
  const auto tenths = ioNumber(io, kHDOPKey);
  if (!tenths || *tenths < 0) return kAccuracyWithoutHDOPMetres;
  // A stored 12 is an HDOP of 1.2 and gives 6 m; a 0 gives 0 m, which the minimum below lifts to
  // 1.
  const auto metres = rounded(*tenths / 10.0 * kMetresPerHDOP);
  if (!metres) return kAccuracyWithoutHDOPMetres;
  return *metres < kMinAccuracyMetres ? kMinAccuracyMetres : *metres;
}

std::optional<std::string> ownTracksJSON(std::string_view imei, std::string_view name, const RecordFields& fields,
                                         const std::map<std::string, std::string>& io) {
  if (positionState(fields.Lat, fields.Lon) != PositionState::Fix) return std::nullopt;
  if (!std::isfinite(*fields.Lat) || !std::isfinite(*fields.Lon)) return std::nullopt;
  std::string out = "{\"_type\":\"location\",\"lat\":";
  appendDouble(out, *fields.Lat);
  out += ",\"lon\":";
  appendDouble(out, *fields.Lon);
  // Unix seconds of the device time, rounded down also before 1970.
  const std::int64_t seconds = fields.TS / 1000 - (fields.TS % 1000 < 0 ? 1 : 0);
  appendField(out, "tst", seconds);
  if (const auto vel = rounded(fields.Speed)) appendField(out, "vel", *vel < 0 ? 0 : *vel);
  // Brings the course into 0 to 359: 360 becomes 0 and -90 becomes 270.
  if (const auto cog = rounded(fields.Angle)) appendField(out, "cog", ((*cog % 360) + 360) % 360);
  if (const auto alt = rounded(fields.Alt)) appendField(out, "alt", *alt);
  appendField(out, "acc", accuracyMetres(io));
  if (const auto batt = rounded(ioNumber(io, kBatteryKey)); batt && *batt >= 0 && *batt <= 100)
    appendField(out, "batt", *batt);
  out += ",\"tid\":";
  base::json::appendString(out, ownTracksTrackerID(name, imei));
  out += ",\"t\":\"p\"}";
  return out;
}

}  // namespace rovelog::notify
