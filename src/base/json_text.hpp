#pragma once

// What the JSON scanner (json.cpp) and the value readers (json_value.cpp)
// both know of a JSON string's bytes.

#include <array>
#include <cstddef>

namespace base::json::detail {

// Bytes that a string may hold without a closer look: printable ASCII other
// than the quote and the backslash.
inline constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base::json::detail
