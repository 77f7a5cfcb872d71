#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tracker/codec.hpp"

namespace rovelog {

// One IO value of a decoded record, kept as the payload carries it: a binary
// integer as its number, a variable-length binary value as its bytes, a JSON
// value as its text. Texts and bytes are views into the payload or into the
// result's arena; they stay valid while both do and until the result is
// cleared.
struct IoItem {
  enum class Kind : std::uint8_t {
    Signed,    // `number` holds the value's two's complement bits
    Unsigned,  // `number` holds the value
    Text,      // `text` is the value's text as it is stored
    Bytes,     // `text` holds raw bytes, stored as lower-case hex text
  };

  // No member initializers: a vector of items grows by zero-filling, the
  // value a decoder then writes its fields over.
  std::string_view key;   // the key's text, unless keyIsId
  std::string_view text;  // Text and Bytes
  std::uint64_t number;
  std::uint16_t id;  // the key, when keyIsId: stored as its decimal text
  bool keyIsId;
  Kind kind;

  std::int64_t signedValue() const { return static_cast<std::int64_t>(number); }
};

// A record's fields; its IO values are `ioBegin` to `ioEnd` of the result's
// items, in the order of their keys' texts (bytewise), each key once.
struct DecodedRecord : RecordFields {
  std::uint32_t ioBegin = 0;
  std::uint32_t ioEnd = 0;
};

// One record with its IO values, as a store writes it.
struct DecodedRecordView {
  const DecodedRecord& fields;
  std::span<const IoItem> io;
};

// Text that a decoder had to produce (a JSON string or key with escapes), in
// blocks that never move once written, so that views into them stay valid
// while more is added. clear() keeps the blocks for the next payload.
class TextArena {
 public:
  std::string_view store(std::string_view text);
  void clear();
  // Frees the blocks when they have grown past what a usual payload needs.
  void releaseIfLarge();

 private:
  std::vector<std::string> blocks_;
  std::size_t current_ = 0;  // the block being filled
};

// The records of one payload. Made to be kept and reused: clear() keeps the
// capacity, so that a steady stream of payloads allocates nothing per record.
struct DecodedRecords {
  std::vector<DecodedRecord> records;
  std::vector<IoItem> items;
  TextArena arena;

  void clear() {
    records.clear();
    items.clear();
    arena.clear();
  }
  // Gives memory back after an unusually large payload.
  void releaseIfLarge();

  std::size_t size() const { return records.size(); }
  bool empty() const { return records.empty(); }
  DecodedRecordView operator[](std::size_t i) const {
    const DecodedRecord& r = records[i];
    return {r, std::span<const IoItem>(items).subspan(r.ioBegin, r.ioEnd - r.ioBegin)};
  }
};

// The largest text of a number value: a sign and 19 digits, or 20 digits.
inline constexpr std::size_t kMaxIoNumberText = 20;

// Appends an IO value's text as it is stored: decimal for numbers, lower-case
// hex for bytes, the text itself otherwise.
void appendIoValueText(std::string& out, const IoItem& item);
// Appends an IO key's text.
void appendIoKeyText(std::string& out, const IoItem& item);

// The records as Records with their IO maps.
std::vector<Record> toRecords(const DecodedRecords& decoded);

// Decodes a Codec-JSON payload into `out` (cleared first): the records and
// failures of parseCodecJSON. On failure `out` holds no records.
base::Status decodeCodecJSON(std::string_view payload, DecodedRecords& out);

// Decodes a binary Codec 8 or 8 Extended payload into `out` (cleared first):
// the records and failures of parseCodecBinary. Integer IO values keep their
// numbers, signed where the IO table says so, at the element's width. On
// failure `out` holds no records.
base::Status decodeCodecBinary(std::string_view payload, DecodedRecords& out);

// Which decoder a payload went to, and its result.
struct PayloadDecoding {
  bool binary = false;  // isCodecBinary(payload)
  base::Status status;
};

// Decodes a payload with the decoder its first bytes call for.
PayloadDecoding decodePayload(std::string_view payload, DecodedRecords& out);

}  // namespace rovelog
