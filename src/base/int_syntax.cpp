#include "base/int_syntax.hpp"

#include <limits>

namespace base {
namespace {

constexpr char lower(char c) { return static_cast<char>(c | 0x20); }

constexpr bool isDigitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view s) {
  enum class Last { Start, Digit, Underscore, Other };
  Last last = Last::Start;
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    last = Last::Digit;  // the prefix counts as a digit here
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigitOf(s[i], hex)) {
      last = Last::Digit;
      continue;
    }
    if (s[i] == '_') {
      if (last != Last::Digit) return false;
      last = Last::Underscore;
      continue;
    }
    if (last == Last::Underscore) return false;
    last = Last::Other;
  }
  return last != Last::Underscore;
}

// The magnitude, unsigned; at most the full 64-bit range.
std::expected<std::uint64_t, IntSyntaxError> parseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(IntSyntaxError::Parse);
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (lower(c) >= 'a' && lower(c) <= 'z')
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    else
      return std::unexpected(IntSyntaxError::Parse);
    if (d >= base) return std::unexpected(IntSyntaxError::Parse);
    if (n >= cutoff) return std::unexpected(IntSyntaxError::Range);
    n *= base;
    const std::uint64_t next = n + d;
    if (next < n) return std::unexpected(IntSyntaxError::Range);
    n = next;
  }
  if (underscores && !underscoresWellPlaced(whole)) return std::unexpected(IntSyntaxError::Parse);
  return n;
}

}  // namespace

std::string_view intSyntaxErrorText(IntSyntaxError e) {
  return e == IntSyntaxError::Range ? "value out of range" : "parse error";
}

std::expected<std::int64_t, IntSyntaxError> parseInt64(std::string_view text) {
  if (text.empty()) return std::unexpected(IntSyntaxError::Parse);
  bool negative = false;
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto magnitude = parseMagnitude(text);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  if (!negative) {
    if (*magnitude >= kLimit) return std::unexpected(IntSyntaxError::Range);
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kLimit) return std::unexpected(IntSyntaxError::Range);
  if (*magnitude == kLimit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace base
