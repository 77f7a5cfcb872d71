/*
 * Builds a quoted JSON string in one pass, handling ASCII bytes directly and leaving longer
 * sequences to the UTF-8 decoder.
 */
#include "base/json_write.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace base::json {

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20)
            out += fmt::format("\\u{:04x}", b);
          else
            out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    const Utf8Char c = decodeUtf8(s, i);
    if (c.valid)
      out.append(s.substr(i, c.len));
    else
      appendUtf8(out, kReplacementChar);
    // Needs c.len to be at least 1 for invalid bytes too, or the loop would not end.
    i += c.len;
  }
  out.push_back('"');
}

}  // namespace base::json
