#include "base/rfc3339.hpp"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int kFractionDigits = 9;

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool charAt(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

std::optional<RFC3339Instant> parseRFC3339(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!charAt(text, 4, '-') || !charAt(text, 7, '-') || !charAt(text, 10, 'T') || !charAt(text, 13, ':') ||
      !charAt(text, 16, ':'))
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (charAt(text, pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    int used = 0;
    for (std::size_t i = start; i < pos && used < kFractionDigits; ++i, ++used) nanos = nanos * 10 + (text[i] - '0');
    for (; used < kFractionDigits; ++used) nanos *= 10;
  }

  seconds offset{0};
  if (charAt(text, pos, 'Z')) {
    ++pos;
  } else if (charAt(text, pos, '+') || charAt(text, pos, '-')) {
    const bool east = text[pos] == '+';
    const auto offHours = digits(text, pos + 1, 2);
    const auto offMinutes = digits(text, pos + 4, 2);
    if (!offHours || !offMinutes || !charAt(text, pos + 3, ':') || *offHours > 23 || *offMinutes > 59)
      return std::nullopt;
    offset = hours{*offHours} + minutes{*offMinutes};
    if (!east) offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::chrono::sys_seconds local =
      std::chrono::sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
  return RFC3339Instant{local - offset, nanos};
}

}  // namespace base
