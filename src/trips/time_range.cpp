/*
 * Turns typed times into Unix milliseconds and back into UTC text. Text of 10 or 16 characters
 * goes to localMillis, which reads it in the process's time zone; other lengths go to the RFC 3339
 * parser. parseTimeRange and parseOpenTimeRange differ only in the range they start from and in
 * whether a lone end pulls the start along; readRange then overwrites the ends that were given and
 * refuses an empty range.
 */
#include "trips/time_range.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/number_text.hpp"
#include "base/rfc3339.hpp"

namespace rovelog {

namespace {

constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM" as local time.
std::optional<std::int64_t> localMillis(std::string_view text, bool dateOnly) {
  // Reads len digits at a fixed position without a bounds check: the text must be 10 characters
  // long, or 16 when dateOnly is false. Signs and blanks fail.
  const auto number = [&text](std::size_t at, std::size_t len) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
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
  // mktime would quietly turn 2026-02-30 into 2 March, so dates that don't exist are refused
  // first.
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

}  // namespace

std::optional<std::int64_t> parseTimePoint(std::string_view text, bool* dateOnly) {
  if (dateOnly != nullptr) *dateOnly = text.size() == 10;
  if (text.size() == 10 || text.size() == 16) return localMillis(text, text.size() == 10);
  const auto utc = base::parseRFC3339(text);
  if (!utc) return std::nullopt;
  const std::int64_t seconds = utc->seconds.time_since_epoch().count();
  // Leaves room for the multiplication by 1000 and the added milliseconds to stay within 64 bits.
  if (seconds < 0 || seconds > std::numeric_limits<std::int64_t>::max() / 1000 - 1) return std::nullopt;
  return seconds * 1000 + utc->nanos / 1'000'000;
}

// For "2026-12-17" this takes 23:59 of the 17th plus 60000 ms, so no date arithmetic across the
// end of a month or year is needed.
std::optional<std::int64_t> parseRangeEnd(std::string_view text) {
  bool dateOnly = false;
  const auto end = parseTimePoint(text, &dateOnly);
  if (!end || !dateOnly) return end;
  // The next day's local midnight: 23 to 25 hours on, across a change of summer time.
  return localMillis(std::string(text) + "T23:59", false).transform([](std::int64_t ms) { return ms + 60 * 1000; });
}

namespace {

// Reads the given ends into `range`; a `to` without `from` moves the start to
// a day before it when `dayBeforeEnd` is set.
base::Result<TimeRange> readRange(TimeRange range, std::string_view from, std::string_view to, bool dayBeforeEnd) {
  // The end comes first, because a start derived from it must still give way to an explicit `from`
  // below.
  if (!to.empty()) {
    const auto end = parseRangeEnd(to);
    if (!end) return base::fail("ungültiges Ende \"" + std::string(to) + "\" " + std::string(kTimeFormsHint));
    range.toMs = *end;
    if (dayBeforeEnd) range.fromMs = range.toMs - kDayMs;
  }
  if (!from.empty()) {
    const auto start = parseTimePoint(from);
    if (!start) return base::fail("ungültiger Anfang \"" + std::string(from) + "\" " + std::string(kTimeFormsHint));
    range.fromMs = *start;
  }
  // toMs is exclusive, so equal ends would hold no instant and fail too.
  if (range.toMs <= range.fromMs) return base::fail("der Zeitraum endet vor seinem Anfang");
  return range;
}

}  // namespace

base::Result<TimeRange> parseTimeRange(std::string_view from, std::string_view to, std::int64_t nowMs) {
  return readRange({nowMs - kDayMs, nowMs}, from, to, true);
}

base::Result<TimeRange> parseOpenTimeRange(std::string_view from, std::string_view to) {
  return readRange({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}, from, to,
                   false);
}

std::string utcMillisText(std::int64_t ms) {
  // Rounding down keeps the millisecond part within 0 to 999 before 1970 too: -1 gives second -1
  // and 999 ms, written 1969-12-31T23:59:59.999Z.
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

}  // namespace rovelog
