#pragma once

// The byte order of IO keys' texts, as the JSON decoder sorts a record's IO
// keys: a whole-word compare of the first eight bytes first, the rest byte by
// byte. Inline: the decoder calls these per key.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace rovelog::io_key_order {

template <class Word>
Word loadBigEndian(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

// Compares like the keys' first eight bytes; most IO keys are shorter. Read
// with two overlapping loads of the key's own bytes rather than through a
// zero-padded buffer, whose byte-wise stores the wide load would wait for.
inline std::uint64_t keyPrefix(std::string_view key) {
  const char* p = key.data();
  const std::size_t n = key.size();
  if (n >= 8) return loadBigEndian<std::uint64_t>(p);
  // The second load ends at the key's last byte; shifted into place it
  // overlaps the first with the same bytes.
  const unsigned tailShift = 64 - 8 * static_cast<unsigned>(n);
  if (n >= 4)
    return std::uint64_t{loadBigEndian<std::uint32_t>(p)} << 32 |
           std::uint64_t{loadBigEndian<std::uint32_t>(p + n - 4)} << tailShift;
  if (n >= 2)
    return std::uint64_t{loadBigEndian<std::uint16_t>(p)} << 48 |
           std::uint64_t{loadBigEndian<std::uint16_t>(p + n - 2)} << tailShift;
  if (n == 1) return std::uint64_t{static_cast<unsigned char>(p[0])} << 56;
  return 0;
}

// The byte order of std::string's comparison, without a library call per pair.
inline int compareKeys(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace rovelog::io_key_order
