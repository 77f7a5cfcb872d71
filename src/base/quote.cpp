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
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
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
      ++i;
      continue;
    }
    const Utf8Char c = decodeUtf8(s, i);
    if (!c.valid)
      out += fmt::format("\\x{:02x}", b);
    else if (isPrintable(c.cp))
      out.append(s.substr(i, c.len));
    else if (c.cp <= kLastBmp)
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c.cp));
    else
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c.cp));
    i += c.len;
  }
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace base
