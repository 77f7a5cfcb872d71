#include "base/quote.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace base {
namespace {

constexpr unsigned char kDelete = 0x7F;
constexpr char32_t kLastBmp = 0xFFFF;

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  walkUTF8(
      s,
      [&out](unsigned char b) {
        switch (b) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\a': out += "\\a"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\v': out += "\\v"; break;
          default:
            if (b < 0x20 || b == kDelete)
              out += fmt::format("\\x{:02x}", b);
            else
              out.push_back(static_cast<char>(b));
        }
      },
      [&out](const Utf8Char& c, std::string_view bytes) {
        if (!c.valid)
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
        else if (isPrintable(c.cp))
          out.append(bytes);
        else if (c.cp <= kLastBmp)
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c.cp));
        else
          out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c.cp));
      });
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace base
