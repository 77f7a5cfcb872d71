#pragma once

// The records of one payload as the decoders give them and the stores write
// them: flat, reusable from payload to payload, IO values kept as the payload
// carries them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/record.hpp"

namespace rovelog {

// One IO value of a decoded record, kept as the payload carries it: a binary
// integer as its number, a variable-length binary value as its bytes, a JSON
// value as its text. Texts and bytes are views into the payload or into the
// result's arena; they stay valid while both do and until the result is
// cleared.
struct IOItem {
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
  bool keyIsID;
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
  std::span<const IOItem> io;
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
  std::vector<IOItem> items;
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
    return {r, std::span<const IOItem>(items).subspan(r.ioBegin, r.ioEnd - r.ioBegin)};
  }
};

// The largest text of a number value: a sign and 19 digits, or 20 digits.
inline constexpr std::size_t kMaxIONumberText = 20;

// Appends an IO value's text as it is stored: decimal for numbers, lower-case
// hex for bytes, the text itself otherwise.
void appendIOValueText(std::string& out, const IOItem& item);
// Appends an IO key's text.
void appendIOKeyText(std::string& out, const IOItem& item);

// The records as Records with their IO maps.
std::vector<Record> toRecords(const DecodedRecords& decoded);
// One record as a Record: a copy that outlives the decode result.
Record toRecord(const DecodedRecordView& view);

}  // namespace rovelog
