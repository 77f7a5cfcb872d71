#include "base/quote.hpp"

#include <fmt/format.h>

#include "base/ascii_escapes.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

constexpr char32_t kLastBmp = 0xFFFF;

constexpr ASCIIEscapes kQuoteEscapes({{'"', "\\\""},
                                      {'\\', "\\\\"},
                                      {'\a', "\\a"},
                                      {'\b', "\\b"},
                                      {'\f', "\\f"},
                                      {'\n', "\\n"},
                                      {'\r', "\\r"},
                                      {'\t', "\\t"},
                                      {'\v', "\\v"}},
                                     "\\x", 2, true);

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  walkUTF8(
      s, [&out](unsigned char b) { kQuoteEscapes.append(out, b); },
      [&out](const UTF8Char& c, std::string_view bytes) {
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
