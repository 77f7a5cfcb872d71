// The flat result of the payload decoders, and its conversion to Records.

#include "tracker/decoded_records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>
#include <utility>

namespace rovelog {
namespace {

// A block holds several payloads' worth of escaped texts; a longer text gets
// a block of its own size.
constexpr std::size_t kArenaBlockSize = 4096;
// Past this the arena and the vectors are freed after use rather than kept.
constexpr std::size_t kKeptArenaBytes = 4 * kArenaBlockSize;
constexpr std::size_t kKeptRecords = 1024;
constexpr std::size_t kKeptItems = 16384;

}  // namespace

std::string_view TextArena::store(std::string_view text) {
  if (text.empty()) return {};
  while (current_ < blocks_.size() &&
         blocks_[current_].capacity() - blocks_[current_].size() < text.size())
    ++current_;
  if (current_ == blocks_.size()) {
    std::string& block = blocks_.emplace_back();
    block.reserve(std::max(kArenaBlockSize, text.size()));
  }
  // Within the reserved capacity: the block's bytes never move.
  std::string& block = blocks_[current_];
  const std::size_t at = block.size();
  block.append(text);
  return std::string_view(block).substr(at, text.size());
}

void TextArena::clear() {
  for (std::string& block : blocks_) block.clear();
  current_ = 0;
}

void TextArena::releaseIfLarge() {
  std::size_t kept = 0;
  for (const std::string& block : blocks_) kept += block.capacity();
  if (kept <= kKeptArenaBytes) return;
  blocks_ = {};
  current_ = 0;
}

void DecodedRecords::releaseIfLarge() {
  if (records.capacity() > kKeptRecords) records = {};
  if (items.capacity() > kKeptItems) items = {};
  arena.releaseIfLarge();
}

void appendIOValueText(std::string& out, const IOItem& item) {
  switch (item.kind) {
    case IOItem::Kind::Text: out.append(item.text); return;
    case IOItem::Kind::Bytes: {
      static constexpr char kHexDigits[] = "0123456789abcdef";
      const std::size_t at = out.size();
      out.resize(at + 2 * item.text.size());
      char* p = out.data() + at;
      for (const char c : item.text) {
        const auto b = static_cast<unsigned char>(c);
        *p++ = kHexDigits[b >> 4];
        *p++ = kHexDigits[b & 0xF];
      }
      return;
    }
    case IOItem::Kind::Signed:
    case IOItem::Kind::Unsigned: {
      std::array<char, kMaxIONumberText> text{};
      const auto written = item.kind == IOItem::Kind::Signed
                               ? std::to_chars(text.data(), text.data() + text.size(), item.signedValue())
                               : std::to_chars(text.data(), text.data() + text.size(), item.number);
      out.append(text.data(), written.ptr);
      return;
    }
  }
}

void appendIOKeyText(std::string& out, const IOItem& item) {
  if (!item.keyIsID) {
    out.append(item.key);
    return;
  }
  std::array<char, kMaxIONumberText> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), item.id);
  out.append(text.data(), written.ptr);
}

Record toRecord(const DecodedRecordView& view) {
  Record r;
  static_cast<RecordFields&>(r) = view.fields;
  // The items come in key order, each key once: every one goes at the end.
  for (const IOItem& item : view.io) {
    std::string key;
    appendIOKeyText(key, item);
    std::string value;
    appendIOValueText(value, item);
    r.IO.emplace_hint(r.IO.end(), std::move(key), std::move(value));
  }
  return r;
}

std::vector<Record> toRecords(const DecodedRecords& decoded) {
  std::vector<Record> records;
  records.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) records.push_back(toRecord(decoded[i]));
  return records;
}

}  // namespace rovelog
