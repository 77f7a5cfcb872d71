#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace base {

enum class IntSyntaxError { Parse, Range };

// The text of an error: "parse error" or "value out of range".
std::string_view intSyntaxErrorText(IntSyntaxError e);

// A signed 64-bit integer as the command line writes it: an optional sign, then
// decimal digits, or a prefix 0x, 0o or 0b (either case) for base 16, 8 or 2, or
// a leading 0 for base 8. Single underscores may stand between digits and after
// a prefix. Digits are read left to right and an overflow is reported as soon as
// it happens, so a number too long for 64 bits is out of range even when a bad
// character follows it.
std::expected<std::int64_t, IntSyntaxError> parseInt64(std::string_view text);

}  // namespace base
