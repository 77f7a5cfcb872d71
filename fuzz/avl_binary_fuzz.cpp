// The binary AVL decoder on arbitrary bytes, in both forms: each input is
// tried bare and wrapped in a frame with a correct length and CRC, so that
// the fuzzer reaches the records without having to find a CRC. A result must
// be records that hold together, or one of the decoder's own failures.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tracker/avl_binary.hpp"

namespace {

void check(std::string_view payload) {
  const auto records = rovelog::parseCodecBinary(payload);
  if (!records) {
    const auto& e = records.error();
    if (e.domain != rovelog::kAvlErrorDomain || e.code < static_cast<int>(rovelog::AvlError::Truncated) ||
        e.code > static_cast<int>(rovelog::AvlError::NoRecords) || e.message.empty())
      std::abort();
    return;
  }
  if (records->empty()) std::abort();
  // Every record takes at least its fixed part out of the payload.
  constexpr std::size_t kRecordHeaderSize = 24;
  if (records->size() * kRecordHeaderSize > payload.size()) std::abort();
  for (const auto& r : *records) {
    if (!r.Lat || !r.Lon || *r.Lat < -214.75 || *r.Lat > 214.75 || *r.Lon < -214.75 || *r.Lon > 214.75) std::abort();
    if (!r.Priority || !r.Event || !r.Sats || !r.Alt || !r.Angle || !r.Speed) std::abort();
    for (const auto& [key, value] : r.IO) {
      if (key.empty() || key.size() > 5 || key.find_first_not_of("0123456789") != std::string::npos) std::abort();
      if (value.find_first_not_of("-0123456789abcdef") != std::string::npos) std::abort();
    }
  }
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  if (input.substr(0, 4) == std::string_view("\0\0\0\0", 4)) return 0;  // already a frame
  std::string frame(4, '\0');
  put32(frame, static_cast<std::uint32_t>(size));
  frame += input;
  put32(frame, rovelog::crc16Ibm(input));
  check(frame);
  return 0;
}
