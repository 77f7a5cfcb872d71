#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends `s` in double quotes with backslash escapes: \" and \\, the short
// escapes \a \b \f \n \r \t \v, \xhh for other ASCII controls and for each byte
// that is not valid UTF-8, \uhhhh or \Uhhhhhhhh for non-printing code points.
// Printable characters, non-ASCII letters included, are copied unchanged.
void appendQuoted(std::string& out, std::string_view s);

// The same as a new string.
std::string quoted(std::string_view s);

}  // namespace base
