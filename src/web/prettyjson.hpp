#pragma once

#include <string>
#include <string_view>

namespace rovelog {

// The payload indented as JSON: two blanks per level, one member or element
// per line, ": " between key and value, "{}" and "[]" for empty containers,
// keys, strings and numbers copied byte for byte (bytes of invalid UTF-8
// inside strings included). White space ahead of the value is dropped, white
// space after it kept. Anything that is not exactly one JSON value (empty
// text, a syntax error, text after the value) comes back unchanged, and so
// does JSON whose indentation would grow beyond 64 times its size plus 1 MiB
// (deep nesting costs depth times lines in blanks).
std::string prettyJSON(std::string_view payload);

}  // namespace rovelog
