/*
 * Writes strings and doubles as JSON text at the end of a caller's string; for strings, walkUTF8
 * hands the pieces either to the escape table or to the UTF-8 replacement.
 */
#include "base/json_write.hpp"

#include <charconv>
#include <cmath>

#include "base/ascii_escapes.hpp"
#include "base/utf8.hpp"

namespace base::json {
namespace {

constexpr ASCIIEscapes kJSONEscapes(
    {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}}, "\\u", 4, false);

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  walkUTF8(
      s, [&out](unsigned char b) { kJSONEscapes.append(out, b); },
      [&out](const UTF8Char& c, std::string_view bytes) { appendValidOrReplacement(out, c, bytes); });
  out.push_back('"');
}

void appendNumberOrNull(std::string& out, const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) {
    out += "null";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room.
  char buffer[32];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, *value).ptr);
}

}  // namespace base::json
