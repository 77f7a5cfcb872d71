// The binary AVL decoder on arbitrary bytes, in both forms: each input is
// tried bare and wrapped in a frame with a correct length and CRC, so that
// the fuzzer reaches the records without having to find a CRC. A result must
// be records that hold together, or one of the decoder's own failures; the
// result object is reused from input to input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <string_view>

#include "tracker/avl_binary.hpp"
#include "tracker/avl_ids.hpp"
#include "tracker/decoded_records.hpp"

namespace {

// The items of each record in their keys' text order, each key once, and
// covering the items without gap or overlap.
void checkItems(const rovelog::DecodedRecords& decoded, std::string_view payload) {
  std::uint32_t next = 0;
  for (const rovelog::DecodedRecord& r : decoded.records) {
    if (r.ioBegin != next || r.ioEnd < r.ioBegin) std::abort();
    next = r.ioEnd;
    std::string previous;
    for (std::uint32_t i = r.ioBegin; i < r.ioEnd; ++i) {
      const rovelog::IOItem& item = decoded.items[i];
      if (!item.keyIsID) std::abort();
      std::string key;
      rovelog::appendIOKeyText(key, item);
      if (i > r.ioBegin && !(previous < key)) std::abort();
      previous = std::move(key);
      const rovelog::AVLID* row = rovelog::findAVLID(item.id);
      const bool signedID = row && row->type == rovelog::AVLType::Signed;
      switch (item.kind) {
        case rovelog::IOItem::Kind::Signed:
          if (!signedID) std::abort();
          break;
        case rovelog::IOItem::Kind::Unsigned:
          if (signedID) std::abort();
          break;
        case rovelog::IOItem::Kind::Bytes:
          // A view of the payload's own bytes.
          if (item.text.data() < payload.data() || item.text.data() + item.text.size() > payload.data() + payload.size())
            std::abort();
          break;
        case rovelog::IOItem::Kind::Text: std::abort();
      }
    }
  }
  if (next != decoded.items.size()) std::abort();
}

void check(std::string_view payload, rovelog::DecodedRecords& decoded) {
  const auto status = rovelog::decodeCodecBinary(payload, decoded);
  if (!status) {
    const auto& e = status.error();
    if (e.domain != rovelog::kAVLErrorDomain || e.code < static_cast<int>(rovelog::AVLError::Truncated) ||
        e.code > static_cast<int>(rovelog::AVLError::NoRecords) || e.message.empty())
      std::abort();
    return;
  }
  if (decoded.empty()) std::abort();
  // Every record takes at least its fixed part out of the payload.
  constexpr std::size_t kRecordHeaderSize = 24;
  if (decoded.size() * kRecordHeaderSize > payload.size()) std::abort();
  checkItems(decoded, payload);
  // The Records with their texts, as the reading paths and the tests see them.
  for (const auto& r : rovelog::toRecords(decoded)) {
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
  // Kept between inputs, as the ingest path keeps it between payloads.
  static rovelog::DecodedRecords decoded;
  check(input, decoded);
  if (input.substr(0, 4) == std::string_view("\0\0\0\0", 4)) return 0;  // already a frame
  std::string frame(4, '\0');
  put32(frame, static_cast<std::uint32_t>(size));
  frame += input;
  put32(frame, rovelog::crc16Ibm(input));
  check(frame, decoded);
  return 0;
}
