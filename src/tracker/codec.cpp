// Codec-JSON payloads: decoding each record object (codec_payload.cpp finds
// them) into the flat records. Values are read straight off the scanner's
// tape; only IO values and keys that need unescaping are copied.

#include "tracker/codec.hpp"

#include <algorithm>
#include <utility>

#include "tracker/codec_numbers.hpp"
#include "tracker/codec_payload.hpp"
#include "tracker/decoded_records.hpp"
#include "tracker/io_key_order.hpp"

namespace rovelog {
namespace {

using base::json::Kind;
using base::json::Value;
using io_key_order::compareKeys;
using io_key_order::keyPrefix;

enum class Field { TS, LatLng, Alt, Ang, Sp, Sat, Evt, Pr, State, IO };

// The reserved keys by length and letters, and `state`, an IO key that may
// hold the records instead; anything else is an IO key.
Field fieldOf(std::string_view key) {
  switch (key.size()) {
    case 2:
      if (key == "ts") return Field::TS;
      if (key == "sp") return Field::Sp;
      if (key == "pr") return Field::Pr;
      return Field::IO;
    case 3:
      if (key == "alt") return Field::Alt;
      if (key == "ang") return Field::Ang;
      if (key == "sat") return Field::Sat;
      if (key == "evt") return Field::Evt;
      return Field::IO;
    case 5: return key == "state" ? Field::State : Field::IO;
    case 6: return key == "latlng" ? Field::LatLng : Field::IO;
    default: return Field::IO;
  }
}

struct IOEntry {
  std::string_view key;
  Value value;
  std::uint64_t prefix;  // the first eight key bytes, big-endian, zero-padded
};

struct SortKey {
  std::uint64_t prefix;
  std::uint32_t index;  // into the entries, which are in object order
};

// The per-thread scratch vectors are kept between records to save allocations,
// but not after an unusually large record.
struct ReleaseLargeScratch {
  static constexpr std::size_t kKeptEntries = 4096;
  std::vector<IOEntry>& io;
  std::vector<SortKey>& order;
  ~ReleaseLargeScratch() {
    if (io.capacity() > kKeptEntries) io = {};
    if (order.capacity() > kKeptEntries) order = {};
  }
};

// A JSON integer token of up to 18 digits (its grammar already checked by the
// scanner), read by hand: it cannot overflow. False for longer ones.
inline bool shortInteger(std::string_view token, std::int64_t& out) {
  constexpr std::size_t kSafeDigits = 18;
  const bool negative = token.front() == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.size() > kSafeDigits) return false;
  std::int64_t value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  out = negative ? -value : value;
  return true;
}

// The value of a JSON integer token; longer ones go through the library,
// which also knows the range.
std::optional<std::int64_t> integerToken(const Value& v) {
  std::int64_t value = 0;
  if (shortInteger(v.raw(), value)) return value;
  return v.int64();
}

// A JSON integer token of up to 15 characters as a double: exact, and no
// decimal conversion needed. False for any other value.
inline bool shortIntegerAsDouble(const Value& v, double& out) {
  constexpr std::size_t kExactChars = 15;
  const std::string_view r = v.raw();
  std::int64_t value = 0;
  if (!v.isInteger() || r.size() > kExactChars || !shortInteger(r, value)) return false;
  out = value == 0 && r.front() == '-' ? -0.0 : static_cast<double>(value);
  return true;
}

std::optional<double> numberToken(const Value& v) {
  double value = 0;
  if (shortIntegerAsDouble(v, value)) return value;
  return v.number();
}

// The record's integer and float fields, written in place: the common case of
// a short JSON integer skips building an optional to return (which GCC writes
// byte-wise and reads back whole, a store-forwarding stall).
void setIntField(std::optional<std::int64_t>& field, const Value& v) {
  std::int64_t value = 0;
  if (v.isInteger() && shortInteger(v.raw(), value)) {
    field = value;
    return;
  }
  field = parseIntPtr(v);
}

void setFloatField(std::optional<double>& field, const Value& v) {
  double value = 0;
  if (shortIntegerAsDouble(v, value)) {
    field = value;
    return;
  }
  field = parseFloatPtr(v);
}

// An IO value's text: a string's decoded text (viewed in place when it needs
// no decoding), nothing for null, otherwise the JSON text as written.
std::string_view ioText(const Value& v, std::string& scratch) {
  switch (v.kind()) {
    case Kind::Null: return {};
    case Kind::String: return v.stringView(scratch);
    default: return v.raw();
  }
}

// One part of `latlng`: plain decimal text is read at once; anything else
// (white space around it included) goes through the float text rule.
bool readCoordinate(std::string_view part, double& out) {
  if (plainDecimal(part, out)) return true;
  const auto value = parseFloatText(trimUnicodeSpace(part));
  if (!value) return false;
  out = *value;
  return true;
}

// `latlng` as "<lat>,<lon>": both parts readable or no position at all. Set
// in place, like the other fields.
void setPosition(DecodedRecord& record, const Value& raw, std::string& scratch) {
  record.Lat.reset();
  record.Lon.reset();
  if (!raw.isString()) return;
  const std::string_view text = raw.stringView(scratch);
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return;
  double lat = 0;
  double lon = 0;
  if (!readCoordinate(text.substr(0, comma), lat) || !readCoordinate(text.substr(comma + 1), lon)) return;
  record.Lat = lat;
  record.Lon = lon;
}

}  // namespace

namespace {

// Decodes one node (one decoder at a time per thread: they share scratch
// vectors) in two steps: gather() sets the reserved fields and notes
// `ts`, the IO members and the last `state`; finish() reads `ts` and appends
// the IO items. In between, the caller can still find that the node only wraps
// the records in `state`/`reported`, without a second pass over its members.
// The record is one the caller provides, fresh as DecodedRecord{} makes it, so
// that a batch builds its records in place. Texts that had escapes go to the
// result's arena.
class RecordDecoder {
 public:
  // The order of the previous record's IO keys stays in order_ (see
  // sortIO).
  explicit RecordDecoder(TextArena& arena)
      : io_(ioScratch()), order_(orderScratch()), release_{io_, order_}, arena_(arena) {
    io_.clear();
  }
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // Returns the value of the last `state` member, which also stays an IO key.
  std::optional<Value> gather(const Value& node, DecodedRecord& record) {
    std::optional<Value> state;
    for (const base::json::Member member : node.members()) {
      std::string_view key = member.key().stringView(keyScratch_);
      const Value value = member.value();
      switch (fieldOf(key)) {
        case Field::TS: ts_ = value; break;
        case Field::Pr: setIntField(record.Priority, value); break;
        case Field::Sp: setFloatField(record.Speed, value); break;
        case Field::Evt: setIntField(record.Event, value); break;
        case Field::Sat: setIntField(record.Sats, value); break;
        case Field::Alt: setFloatField(record.Alt, value); break;
        case Field::Ang: setFloatField(record.Angle, value); break;
        case Field::LatLng: setPosition(record, value, valueScratch_); break;
        case Field::State:
          state = value;
          [[fallthrough]];
        case Field::IO:
          if (key.data() == keyScratch_.data()) key = arena_.store(key);
          io_.push_back(IOEntry{key, value, keyPrefix(key)});
          break;
      }
    }
    return state;
  }

  // False when the node has no readable `ts`; the record is then left
  // unspecified and no item is appended.
  bool finish(DecodedRecord& record, std::vector<IOItem>& items) {
    if (!ts_) return false;
    if (!ts_->isInteger() || !shortInteger(ts_->raw(), record.TS)) {
      const auto time = parseTimestamp(*ts_);
      if (!time) return false;
      record.TS = *time;
    }

    // The items go out in key order, each key once.
    sortIO();
    const std::vector<IOEntry>& io = io_;
    record.ioBegin = static_cast<std::uint32_t>(items.size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const IOEntry& entry = io[order_[i].index];
      if (i + 1 < order_.size() && order_[i + 1].prefix == entry.prefix &&
          compareKeys(io[order_[i + 1].index].key, entry.key) == 0)
        continue;  // the last occurrence counts
      IOItem& item = items.emplace_back();
      item.kind = IOItem::Kind::Text;
      item.key = entry.key;
      item.text = ioText(entry.value, valueScratch_);
      if (!item.text.empty() && item.text.data() == valueScratch_.data()) item.text = arena_.store(item.text);
    }
    record.ioEnd = static_cast<std::uint32_t>(items.size());
    return true;
  }

 private:
  // Puts the IO entries' indexes into order_ by key, equal keys in object
  // order. A tracker sends its IO keys in the same order record after record,
  // so the previous record's order is tried first: it is taken when it puts
  // this record's prefixes in strictly ascending order, which then is the one
  // sorted order, with no two keys alike. Otherwise small (prefix, index)
  // pairs are sorted, which moves less than sorting the entries.
  void sortIO() {
    const std::vector<IOEntry>& io = io_;
    if (order_.size() == io.size() && !io.empty()) {
      bool ascending = true;
      for (std::size_t i = 0; i < order_.size() && ascending; ++i) {
        const std::uint64_t prefix = io[order_[i].index].prefix;
        ascending = i == 0 || order_[i - 1].prefix < prefix;
        order_[i].prefix = prefix;
      }
      if (ascending) return;
    }
    order_.clear();
    for (std::uint32_t i = 0; i < io.size(); ++i) order_.push_back(SortKey{io[i].prefix, i});
    const auto less = [&io](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = compareKeys(io[a.index].key, io[b.index].key);
      return c != 0 ? c < 0 : a.index < b.index;
    };
    std::sort(order_.begin(), order_.end(), less);
  }

  // Kept per thread between records to save allocations.
  static std::vector<IOEntry>& ioScratch() {
    thread_local std::vector<IOEntry> io;
    return io;
  }
  static std::vector<SortKey>& orderScratch() {
    thread_local std::vector<SortKey> order;
    return order;
  }

  std::vector<IOEntry>& io_;
  std::vector<SortKey>& order_;
  const ReleaseLargeScratch release_;
  TextArena& arena_;  // keys and values that had escapes; views point here
  std::optional<Value> ts_;
  std::string keyScratch_;
  std::string valueScratch_;
};

// Decodes one node into a new last record of `out`; false, with nothing
// added, when it has no readable `ts`.
bool decodeRecord(const Value& node, DecodedRecords& out) {
  RecordDecoder decoder(out.arena);
  decoder.gather(node, out.records.emplace_back());
  if (decoder.finish(out.records.back(), out.items)) return true;
  out.records.pop_back();
  return false;
}

}  // namespace

std::optional<Record> parseRecord(const Value& node) {
  DecodedRecords decoded;
  if (!decodeRecord(node, decoded)) return std::nullopt;
  return std::move(toRecords(decoded).front());
}

base::Result<std::int64_t> parseTimestamp(const Value& raw) {
  switch (raw.kind()) {
    case Kind::Null: return 0;
    case Kind::Number:
      if (raw.isInteger()) {
        if (const auto v = integerToken(raw)) return *v;
        return parseIntText(raw.raw());  // its out-of-range error
      }
      break;
    case Kind::String: {
      std::string scratch;
      return parseIntText(raw.stringView(scratch));
    }
    default: break;
  }
  return base::fail("ts hat unbekanntes Format");
}

std::optional<double> parseFloatPtr(const Value& raw) {
  switch (raw.kind()) {
    case Kind::Null: return 0.0;
    case Kind::Number: return numberToken(raw);
    case Kind::String: {
      std::string scratch;
      return parseFloatText(raw.stringView(scratch));
    }
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> parseIntPtr(const Value& raw) {
  switch (raw.kind()) {
    case Kind::Null: return 0;
    case Kind::Number: return raw.isInteger() ? integerToken(raw) : std::nullopt;
    case Kind::String: {
      std::string scratch;
      const auto v = parseIntText(raw.stringView(scratch));
      if (!v) return std::nullopt;
      return *v;
    }
    default: return std::nullopt;
  }
}

std::string rawToString(const Value& raw) {
  switch (raw.kind()) {
    case Kind::Null: return {};
    case Kind::String: return raw.string();
    default: return std::string(raw.raw());
  }
}

base::Status decodeCodecJSON(std::string_view payload, DecodedRecords& out) {
  out.clear();
  auto document = scanPayload(payload);
  if (!document) return base::fail(std::move(document.error()));
  auto visited = visitRecordNodes(
      *document, [&](std::size_t count) { out.records.reserve(count); },
      [&](const Value& element) { decodeRecord(element, out); },
      [&](const Value& object) -> std::optional<Value> {
        RecordDecoder decoder(out.arena);
        DecodedRecord& record = out.records.emplace_back();
        if (auto reported = reportedOf(decoder.gather(object, record))) {
          out.records.pop_back();
          return reported;
        }
        if (!decoder.finish(record, out.items)) out.records.pop_back();
        return std::nullopt;
      });
  if (!visited) {
    out.clear();
    return base::fail(std::move(visited.error()));
  }
  if (out.records.empty()) return base::fail(codecError(kNoRecordsMessage, kNoRecordsCode));
  return {};
}

base::Result<std::vector<Record>> parseCodecJSON(std::string_view payload) {
  DecodedRecords decoded;
  if (auto ok = decodeCodecJSON(payload, decoded); !ok) return base::fail(std::move(ok.error()));
  return toRecords(decoded);
}

}  // namespace rovelog
