#pragma once

// Reading the binary AVL codecs' bytes: the cursor over a frame's data with
// the position for messages, big-endian numbers, the decoder's errors.
// Inline: the decoder reads every field through these.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "tracker/avl_binary.hpp"

namespace rovelog::avl_detail {

inline base::Error avlError(AVLError code, std::string message) {
  return base::Error(std::move(message), std::string(kAVLErrorDomain), static_cast<int>(code));
}

// A big-endian number of a width known at compile time: one load.
template <std::size_t Width>
inline std::uint64_t loadBigEndian(const unsigned char* p) {
  using Word = std::conditional_t<Width == 1, std::uint8_t,
                                  std::conditional_t<Width == 2, std::uint16_t,
                                                     std::conditional_t<Width == 4, std::uint32_t, std::uint64_t>>>;
  static_assert(sizeof(Word) == Width);
  Word w;
  std::memcpy(&w, p, Width);
  if constexpr (std::endian::native == std::endian::little && Width > 1) w = std::byteswap(w);
  return w;
}

// The value of a `width`-byte element read as two's complement.
inline std::int64_t signExtend(std::uint64_t raw, std::size_t width) {
  switch (width) {
    case 1: return static_cast<std::int8_t>(raw);
    case 2: return static_cast<std::int16_t>(raw);
    case 4: return static_cast<std::int32_t>(raw);
    default: return static_cast<std::int64_t>(raw);
  }
}

// A cursor over the data that knows where they start in the payload, so that
// a message names the byte as the sender counts it.
class Reader {
 public:
  Reader(std::string_view data, std::size_t payloadOffset)
      : begin_(reinterpret_cast<const unsigned char*>(data.data())),
        p_(begin_),
        end_(begin_ + data.size()),
        payloadOffset_(payloadOffset) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  std::size_t offset() const { return payloadOffset_ + static_cast<std::size_t>(p_ - begin_); }

  // Fails unless `n` more bytes are there; `what` names the field that is cut off.
  base::Status need(std::size_t n, std::string_view what) const {
    if (remaining() >= n) [[likely]]
      return {};
    return truncated(what);
  }
  // The hot loops ask has() and build the failure only when it is one.
  bool has(std::size_t n) const { return remaining() >= n; }
  [[gnu::cold]] [[gnu::noinline]] base::Status truncated(std::string_view what) const {
    return base::fail(
        avlError(AVLError::Truncated, fmt::format("Daten enden vorzeitig bei Byte {}: {} fehlt", offset(), what)));
  }

  // The next `Width` bytes as a big-endian number; only after need().
  template <std::size_t Width>
  std::uint64_t take() {
    const std::uint64_t v = loadBigEndian<Width>(p_);
    p_ += Width;
    return v;
  }

  // Steps over `n` bytes and returns where they start; only after need().
  const unsigned char* skip(std::size_t n) {
    const unsigned char* at = p_;
    p_ += n;
    return at;
  }

 private:
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t payloadOffset_;
};

}  // namespace rovelog::avl_detail
