#pragma once

// The escapes of a quoting scheme for the ASCII bytes, computed at compile
// time: the JSON writer and the quoting of texts for people differ only in
// which bytes get a short escape and how the other controls are spelt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class ASCIIEscapes {
 public:
  // `named`: bytes with an escape of their own. Every other control (below
  // 0x20, and 0x7F when `escapeDelete`) is `numericPrefix` and the byte in
  // `hexDigits` lower-case hex digits. Any other byte stands for itself.
  consteval ASCIIEscapes(std::initializer_list<std::pair<char, std::string_view>> named,
                         std::string_view numericPrefix, std::size_t hexDigits, bool escapeDelete) {
    constexpr std::string_view kHexDigits = "0123456789abcdef";
    for (std::size_t b = 0; b < kASCII; ++b) {
      std::string_view escape;
      for (const auto& [byte, own] : named)
        if (static_cast<std::size_t>(byte) == b) escape = own;
      if (!escape.empty()) {
        set(b, escape);
      } else if (b < 0x20 || (escapeDelete && b == 0x7F)) {
        Text& text = text_[b];
        for (const char c : numericPrefix) text[length_[b]++] = c;
        for (std::size_t digit = hexDigits; digit > 0; --digit)
          text[length_[b]++] = kHexDigits[(b >> (4 * (digit - 1))) & 0xF];
      }
    }
  }

  // Appends the ASCII byte `b` (below 0x80) as the scheme writes it.
  void append(std::string& out, unsigned char b) const {
    if (length_[b] == 0)
      out.push_back(static_cast<char>(b));
    else
      out.append(text_[b].data(), length_[b]);
  }

 private:
  static constexpr std::size_t kASCII = 0x80;
  static constexpr std::size_t kLongest = 8;
  using Text = std::array<char, kLongest>;

  consteval void set(std::size_t b, std::string_view escape) {
    for (const char c : escape) text_[b][length_[b]++] = c;
  }

  std::array<Text, kASCII> text_{};
  std::array<std::uint8_t, kASCII> length_{};
};

}  // namespace base
