#include "base/json_write.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace base::json {

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  walkUTF8(
      s,
      [&out](unsigned char b) {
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
      },
      [&out](const Utf8Char& c, std::string_view bytes) { appendValidOrReplacement(out, c, bytes); });
  out.push_back('"');
}

}  // namespace base::json
