// The time stamp text of the received_at columns: RFC 3339 in UTC with the
// nanoseconds trimmed of trailing zeros, and its parse back.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "store/store_time.hpp"

namespace rovelog {
namespace {

using std::chrono::days;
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

constexpr int kMaxFourDigitYear = 9999;
constexpr std::size_t kDateTimeTail = 14;  // "MM-DDTHH:MM:SS"

// Writes `value` as exactly `width` decimal digits at `pos`.
void putDigits(std::string& out, std::size_t pos, std::size_t width, int value) {
  for (std::size_t i = width; i > 0; --i, value /= 10) out[pos + i - 1] = static_cast<char>('0' + value % 10);
}

}  // namespace

UtcTime UtcTime::fromSys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return UtcTime{secs, static_cast<std::int32_t>((t - secs).count())};
}

UtcTime UtcTime::now() {
  return fromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Every write forms one or two of these, on the one thread that does all the
// writes: the digits are put in place by hand rather than through snprintf,
// which costs several times as much. Years outside four digits (none that the
// clock gives) take the general path.
std::string formatTimestamp(const UtcTime& t) {
  const auto day = std::chrono::floor<days>(t.seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<seconds> clock{t.seconds - day};
  const int year = static_cast<int>(date.year());
  std::string out;
  if (year < 0 || year > kMaxFourDigitYear) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%04d", year);
    out.assign(buf, static_cast<std::size_t>(n));
    out += "-00-00T00:00:00";
  } else {
    out = "0000-00-00T00:00:00";
    putDigits(out, 0, 4, year);
  }
  const std::size_t at = out.size() - kDateTimeTail;  // where "MM-DDTHH:MM:SS" begins
  putDigits(out, at, 2, static_cast<int>(static_cast<unsigned>(date.month())));
  putDigits(out, at + 3, 2, static_cast<int>(static_cast<unsigned>(date.day())));
  putDigits(out, at + 6, 2, static_cast<int>(clock.hours().count()));
  putDigits(out, at + 9, 2, static_cast<int>(clock.minutes().count()));
  putDigits(out, at + 12, 2, static_cast<int>(clock.seconds().count()));
  if (t.nanos != 0) {
    char fraction[1 + kFractionDigits];
    fraction[0] = '.';
    int nanos = t.nanos;
    for (int i = kFractionDigits; i > 0; --i, nanos /= 10) fraction[i] = static_cast<char>('0' + nanos % 10);
    std::size_t len = sizeof fraction;
    while (fraction[len - 1] == '0') --len;
    out.append(fraction, len);
  }
  out += 'Z';
  return out;
}

std::string secondsPrefix(const UtcTime& t) {
  constexpr std::size_t kPrefix = 19;
  return formatTimestamp(UtcTime{t.seconds, 0}).substr(0, kPrefix);
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM). Fraction digits beyond the
// ninth are accepted and cut off.
std::optional<UtcTime> parseRfc3339(std::string_view text) {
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
  return UtcTime{local - offset, nanos};
}

}  // namespace rovelog
