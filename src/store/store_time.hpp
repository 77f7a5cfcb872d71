#pragma once

// The store's instants and the text of its received_at columns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovelog {

// A UTC instant with nanosecond precision. Not a sys_time<nanoseconds>: a
// 64-bit nanosecond count only spans the years 1677 to 2262, and the zero value
// (0001-01-01T00:00:00Z) as well as any four-digit year read back from the
// database must be representable.
struct UtcTime {
  std::chrono::sys_seconds seconds = kZeroSeconds;  // whole seconds since the Unix epoch
  std::int32_t nanos = 0;                           // 0 to 999'999'999 past `seconds`

  // The first instant of 1 January of the year 1, UTC.
  static constexpr std::chrono::sys_seconds kZeroSeconds{
      std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}.time_since_epoch()};

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  static UtcTime fromSys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  static UtcTime now();  // the wall clock

  bool operator==(const UtcTime&) const = default;
  auto operator<=>(const UtcTime&) const = default;
};

// The wall clock as Unix milliseconds, as the outbox's columns hold it.
inline std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// RFC 3339 text in UTC, as the received_at columns hold it:
// YYYY-MM-DDTHH:MM:SS, then "." and the nanoseconds without trailing zeros
// only when they are not zero, then "Z".
std::string formatTimestamp(const UtcTime& t);

// Parses an RFC 3339 date-time (fraction of the second optional, "Z" or a
// numeric offset) back into UTC; nullopt when the text is not one.
std::optional<UtcTime> parseRfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" of `t`: the part of received_at that sorts by time
// (the whole text does not: a fraction, "...:05.5Z", sorts before none,
// "...:05Z", of the same second). Of `t` only the whole seconds count.
std::string secondsPrefix(const UtcTime& t);

}  // namespace rovelog
