#pragma once

// Writing JSON text.

#include <optional>
#include <string>
#include <string_view>

namespace base::json {

// Appends `s` as a JSON string: quotes, \" \\ \n \r \t, \u00XX for the other
// controls; bytes that are not valid UTF-8 become U+FFFD, since JSON text must
// be UTF-8. Everything else is copied unchanged.
void appendString(std::string& out, std::string_view s);

// Appends `value` as the shortest JSON number that reads back as it, or null
// where there is none or it is not finite (JSON has no NaN or infinity).
void appendNumberOrNull(std::string& out, const std::optional<double>& value);

}  // namespace base::json
