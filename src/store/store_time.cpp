// The time stamp text of the received_at columns: RFC 3339 in UTC with the
// nanoseconds trimmed of trailing zeros, and its parse back.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "store/store_time.hpp"

#include "base/rfc3339.hpp"

namespace rovelog {
namespace {

using std::chrono::days;
using std::chrono::seconds;

constexpr int kFractionDigits = 9;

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

std::optional<UtcTime> parseRfc3339(std::string_view text) {
  const auto instant = base::parseRFC3339(text);
  if (!instant) return std::nullopt;
  return UtcTime{instant->seconds, instant->nanos};
}

}  // namespace rovelog
