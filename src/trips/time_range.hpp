#pragma once

// Time ranges as people type them: on the map page, in the export and prune
// commands. Everything is read in the process's local time zone unless the
// text carries its own offset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rovelog {

// A device-time range in Unix milliseconds, [fromMs, toMs).
struct TimeRange {
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
  bool operator==(const TimeRange&) const = default;
};

// One instant as Unix milliseconds: a local date ("2026-12-17", its first
// moment), a local date and time to the minute ("2026-12-17T08:00"), or
// RFC 3339 with "Z" or an offset ("2026-12-17T08:00:00+01:00"). `dateOnly`
// tells the caller that it was a bare date. nullopt when the text is none of
// these or lies before 1970.
std::optional<std::int64_t> parseTimePoint(std::string_view text, bool* dateOnly = nullptr);

// The instant just past the day a bare date names, else the instant itself:
// how an end of a range reads ("to 2026-12-17" takes in the whole day).
std::optional<std::int64_t> parseRangeEnd(std::string_view text);

// Reads the range parameters: `from` and `to` as parseTimePoint and
// parseRangeEnd read them. Without `from` the range starts 24 hours before
// its end; without `to` it ends at `nowMs`. Fails with a German message for a
// text that does not read, or a range that ends before it starts.
base::Result<TimeRange> parseTimeRange(std::string_view from, std::string_view to, std::int64_t nowMs);

// The same range with both ends optional and no default: an empty `from` is
// the beginning of time, an empty `to` the end of it (as the export reads it).
base::Result<TimeRange> parseOpenTimeRange(std::string_view from, std::string_view to);

// Unix milliseconds as RFC 3339 in UTC with milliseconds ("…T08:00:00.000Z").
std::string utcMillisText(std::int64_t ms);

// The hint added to every message about a time that does not read.
inline constexpr std::string_view kTimeFormsHint = "(erwartet 2026-12-17, 2026-12-17T08:00 oder RFC 3339)";

}  // namespace rovelog
