#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Char {
  char32_t cp = 0;   // the code point; kReplacementChar when !valid
  std::size_t len = 1;  // bytes consumed (1 for an invalid byte)
  bool valid = false;
};

// Decodes one UTF-8 sequence at `pos` (which must be < s.size()). Overlong forms,
// surrogates and code points above U+10FFFF are invalid; an invalid sequence
// consumes exactly one byte.
Utf8Char decodeUtf8(std::string_view s, std::size_t pos);

void appendUtf8(std::string& out, char32_t cp);

bool isValidUtf8(std::string_view s);

// Every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// Whether a code point is a printable character (letters, marks, numbers,
// punctuation, symbols and the ASCII blank), as opposed to controls, format
// characters, separators other than the blank, private use and non-characters.
bool isPrintable(char32_t cp);

}  // namespace base
