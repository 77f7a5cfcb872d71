#include "base/utf8.hpp"

namespace base {

UTF8Char decodeUTF8(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1, false};
  }
  if (s.size() - pos - 1 < need) return {kReplacementChar, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementChar, 1, false};
  return {cp, need + 1, true};
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isValidUTF8(std::string_view s) {
  return walkUTF8(s, [](unsigned char) {}, [](const UTF8Char& c, std::string_view) { return c.valid; });
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  walkUTF8(
      s, [&out](unsigned char b) { out.push_back(static_cast<char>(b)); },
      [&out](const UTF8Char& c, std::string_view bytes) { appendValidOrReplacement(out, c, bytes); });
  return out;
}

bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0) return false;                          // C1 controls
  if (cp == 0xA0 || cp == 0xAD) return false;           // no-break space, soft hyphen
  if (cp >= 0x0600 && cp <= 0x0605) return false;       // Arabic number signs (format)
  if (cp == 0x061C || cp == 0x06DD || cp == 0x070F) return false;  // format characters
  if (cp == 0x0890 || cp == 0x0891 || cp == 0x08E2) return false;  // format characters
  if (cp == 0x180E) return false;                       // Mongolian vowel separator
  if (cp == 0x1680) return false;                       // ogham space mark
  if (cp >= 0x2000 && cp <= 0x200F) return false;       // spaces, zero-width, direction marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;       // separators, embedding controls
  if (cp >= 0x205F && cp <= 0x206F) return false;       // math space, invisible operators
  if (cp == 0x3000 || cp == 0xFEFF) return false;       // ideographic space, BOM
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;       // interlinear annotation
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;       // private use
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;       // non-characters
  if ((cp & 0xFFFE) == 0xFFFE) return false;            // U+xFFFE, U+xFFFF
  if (cp == 0x110BD || cp == 0x110CD) return false;     // Kaithi number signs (format)
  if (cp >= 0x13430 && cp <= 0x1343F) return false;     // hieroglyph format controls
  if (cp >= 0x1BCA0 && cp <= 0x1BCA3) return false;     // shorthand format controls
  if (cp >= 0x1D173 && cp <= 0x1D17A) return false;     // musical format controls
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;     // tags
  if (cp >= 0xF0000) return false;                      // supplementary private use
  return true;
}

}  // namespace base
