#pragma once

// The text that the dump command prints for its records.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace rovelog {

// A device time (Unix milliseconds) in the process's local time zone as
// "YYYY-MM-DD HH:MM:SS"; the milliseconds are cut off toward the past, also
// before the epoch.
std::string deviceTimeText(std::int64_t unixMillis);

// The summary line of one record and one line per IO value, keys in byte
// order; a record without a position fix shows "pos=kein Fix", and an IO value
// of a known id is followed by two blanks and its meaning. A device's `name`,
// where it has one, ends the summary line after two blanks.
std::string formatDumpRow(const DumpRow& row, std::string_view name = {});

}  // namespace rovelog
