#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct UTF8Char {
  char32_t cp = 0;   // the code point; kReplacementChar when !valid
  std::size_t len = 1;  // bytes consumed (1 for an invalid byte)
  bool valid = false;
};

// Decodes one UTF-8 sequence at `pos` (which must be < s.size()). Overlong forms,
// surrogates and code points above U+10FFFF are invalid; an invalid sequence
// consumes exactly one byte.
UTF8Char decodeUTF8(std::string_view s, std::size_t pos);

void appendUTF8(std::string& out, char32_t cp);

namespace detail {

// Calls `f`; true unless `f` returns bool and gave false.
template <class F, class... Args>
bool keepWalking(F& f, Args&&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Args...>>) {
    f(std::forward<Args>(args)...);
    return true;
  } else {
    return static_cast<bool>(f(std::forward<Args>(args)...));
  }
}

}  // namespace detail

// The walk over UTF-8 text that the checks, the repair and the escapers
// share: `onASCII(byte)` for each byte below 0x80 (as unsigned char), and
// `onSequence(c, bytes)` for every other sequence as decodeUtf8 reads it,
// `bytes` being what it consumed (the whole sequence, or the one invalid
// byte). A callback that returns bool stops the walk by returning false; the
// walk then returns false, and true when it reached the end.
template <class OnASCII, class OnSequence>
bool walkUTF8(std::string_view s, OnASCII&& onASCII, OnSequence&& onSequence) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!detail::keepWalking(onASCII, b)) return false;
      ++i;
      continue;
    }
    const UTF8Char c = decodeUTF8(s, i);
    if (!detail::keepWalking(onSequence, c, s.substr(i, c.len))) return false;
    i += c.len;
  }
  return true;
}

// Appends a sequence as walkUTF8 gives it: its bytes when valid, else U+FFFD.
inline void appendValidOrReplacement(std::string& out, const UTF8Char& c, std::string_view bytes) {
  if (c.valid)
    out.append(bytes);
  else
    appendUTF8(out, kReplacementChar);
}

bool isValidUTF8(std::string_view s);

// Every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Whether a code point is a printable character (letters, marks, numbers,
// punctuation, symbols and the ASCII blank), as opposed to controls, format
// characters, separators other than the blank, private use and non-characters.
bool isPrintable(char32_t cp);

}  // namespace base
