#pragma once

// Reading RFC 3339 date-times ("2026-12-17T08:00:00.5+01:00") into UTC.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// A UTC instant as RFC 3339 text gives it: whole seconds since the Unix epoch
// (any four-digit year) and the nanoseconds past them.
struct RFC3339Instant {
  std::chrono::sys_seconds seconds;
  std::int32_t nanos = 0;  // 0 to 999'999'999

  bool operator==(const RFC3339Instant&) const = default;
};

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM) in UTC; nullopt when the
// text is not one. Fraction digits beyond the ninth are accepted and cut off.
std::optional<RFC3339Instant> parseRFC3339(std::string_view text);

}  // namespace base
