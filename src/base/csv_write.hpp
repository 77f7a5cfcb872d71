#pragma once

// Writing CSV after RFC 4180.

#include <string>
#include <string_view>

namespace base {

// Appends `field`: as it is, or in double quotes (an inner quote doubled)
// where it holds a comma, a quote or a line break; bytes that are not valid
// UTF-8 become U+FFFD, so that the file reads as UTF-8 everywhere.
void appendCSVField(std::string& out, std::string_view field);

}  // namespace base
