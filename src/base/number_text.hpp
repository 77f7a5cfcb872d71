#pragma once

// Numbers and times as the program's texts show them.

#include <cstdint>
#include <optional>
#include <string>

namespace base {

// `value` with `decimals` digits after the point, as printf's %f writes it
// (rounding the exact binary value, ties to even); NaN and the infinities
// spelled "NaN", "+Inf" and "-Inf" rather than left to the C library.
std::string fixedDecimals(double value, int decimals);

// Division that rounds toward minus infinity, also for negative numbers.
std::int64_t floorDiv(std::int64_t a, std::int64_t b);

// The instant in the process's local time zone as "YYYY-MM-DD HH:MM:SS";
// nullopt where the C library cannot represent it.
std::optional<std::string> localDateTimeText(std::int64_t unixSeconds);

}  // namespace base
