// Codec 8 and Codec 8 Extended: the frame is checked as a whole (length, CRC)
// before its data are read; every read is bounded by the data's end, and what
// is allocated is bounded by the bytes that are actually there.

#include "tracker/avl_binary.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tracker/avl_ids.hpp"
#include "tracker/decoded_records.hpp"

namespace rovelog {
namespace {

constexpr std::size_t kPreambleSize = 4;
constexpr std::size_t kDataLengthSize = 4;
constexpr std::size_t kCrcSize = 4;
constexpr std::size_t kFrameHeaderSize = kPreambleSize + kDataLengthSize;

// Time stamp (8), priority (1), longitude (4), latitude (4), altitude (2),
// angle (2), satellites (1), speed (2).
constexpr std::size_t kRecordHeaderSize = 24;
// Latitude and longitude are degrees × 10^7. Divided (not multiplied by
// 1e-7) so that the double is the one the decimal text of the same
// value reads as: both operands are exact, so the quotient is correctly rounded.
constexpr double kCoordinateDivisor = 1e7;

// The element widths of the fixed-size IO groups, in the frame's order.
constexpr std::array<std::size_t, 4> kFixedWidths = {1, 2, 4, 8};

// The sort key of an IO element: the textOrder of its id, and below it the
// element's place in the record (so that of equal ids the last one wins, as
// a repeated JSON key does).
constexpr unsigned kIndexBits = 24;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
// More elements than this cannot fit in one record: four fixed groups and the
// variable one, each of at most 65535 elements.
static_assert(5 * 65535 < kIndexMask);

// Codec 8 writes IO ids and counts in one byte, 8 Extended in two, and only
// 8 Extended has the group of variable-length elements.
struct CodecLayout {
  std::size_t idWidth;
  bool variableGroup;
};

base::Error avlError(AvlError code, std::string message) {
  return base::Error(std::move(message), std::string(kAvlErrorDomain), static_cast<int>(code));
}

// A big-endian number of a width known at compile time: one load.
template <std::size_t Width>
std::uint64_t loadBigEndian(const unsigned char* p) {
  using Word = std::conditional_t<Width == 1, std::uint8_t,
                                  std::conditional_t<Width == 2, std::uint16_t,
                                                     std::conditional_t<Width == 4, std::uint32_t, std::uint64_t>>>;
  static_assert(sizeof(Word) == Width);
  Word w;
  std::memcpy(&w, p, Width);
  if constexpr (std::endian::native == std::endian::little && Width > 1) w = std::byteswap(w);
  return w;
}

std::uint64_t readBigEndian(const unsigned char* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// The value of a `width`-byte element read as two's complement.
std::int64_t signExtend(std::uint64_t raw, std::size_t width) {
  switch (width) {
    case 1: return static_cast<std::int8_t>(raw);
    case 2: return static_cast<std::int16_t>(raw);
    case 4: return static_cast<std::int32_t>(raw);
    default: return static_cast<std::int64_t>(raw);
  }
}

// Which 16-bit ids the IO table declares signed, for a lookup per element
// without a search.
const std::bitset<65536>& signedIds() {
  static const std::bitset<65536> ids = [] {
    std::bitset<65536> set;
    for (const AvlId& row : avlIds())
      if (row.type == AvlType::Signed && row.id < set.size()) set.set(row.id);
    return set;
  }();
  return ids;
}

// The CRC sixteen bytes at a time ("slicing by 16"): table k gives what a
// byte contributes when k more bytes follow it in the step. Each step waits
// for the one before only through the two bytes the CRC touches.
constexpr std::size_t kCrcSlices = 16;
using CrcTables = std::array<std::array<std::uint16_t, 256>, kCrcSlices>;

constexpr CrcTables kCrcTables = [] {
  constexpr std::uint16_t kReflectedPolynomial = 0xA001;
  CrcTables tables{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    auto crc = static_cast<std::uint16_t>(byte);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1);
    tables[0][byte] = crc;
  }
  for (std::size_t k = 1; k < kCrcSlices; ++k)
    for (unsigned byte = 0; byte < 256; ++byte) {
      const std::uint16_t previous = tables[k - 1][byte];
      tables[k][byte] = static_cast<std::uint16_t>(previous >> 8 ^ tables[0][previous & 0xFF]);
    }
  return tables;
}();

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
        avlError(AvlError::Truncated, fmt::format("Daten enden vorzeitig bei Byte {}: {} fehlt", offset(), what)));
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

// One IO element as it lies in the payload: a fixed-size one already read
// as its number, a variable-length one as where its bytes are.
struct IoElement {
  std::uint64_t number;
  const unsigned char* bytes;
  std::uint16_t id;
  std::uint16_t length;  // the element's width, or the variable-length value's
  bool variable;         // from the variable-length group: kept as its bytes
};

// Orders ids like their decimal texts, with a cheap integer compare: the id
// scaled to five digits (so "7" comes after "66"), then the digit count (so
// "66" comes before "660", which scales alike).
std::uint64_t textOrder(std::uint16_t id) {
  static constexpr std::uint32_t kScale[] = {0, 10000, 1000, 100, 10, 1};
  const unsigned digits = id < 10 ? 1 : id < 100 ? 2 : id < 1000 ? 3 : id < 10000 ? 4 : 5;
  return std::uint64_t{id * kScale[digits]} << 3 | digits;
}

// Reads the IO elements of one record and appends them to the result's
// items in the order of their keys' texts, each id once. A tracker sends the
// same ids in the same order record after record, so each record leaves a
// plan: its ids in payload order and the place in the sorted items that each
// one took. A record with exactly these ids is written straight to those
// places as it is read. Any other record (or one that turns out cut off or
// miscounted) is read again from its first IO byte the general way: the
// elements are gathered, then put in order, where the previous record's
// order is tried first (when it puts this record's ids in strictly
// ascending order, that is the one sorted order, with no id twice). The
// scratch vectors stay with the thread between payloads, unless a record
// made them unusually large; one reader serves all records of a payload.
class IoReader {
 public:
  IoReader() : elements_(elementScratch()), order_(orderScratch()), plan_(planScratch()) {}
  IoReader(const IoReader&) = delete;
  IoReader& operator=(const IoReader&) = delete;
  ~IoReader() {
    constexpr std::size_t kKeptElements = 4096;
    if (elements_.capacity() > kKeptElements) elements_ = {};
    if (order_.capacity() > kKeptElements) order_ = {};
    if (plan_.ids.capacity() > kKeptElements) plan_ = {};
  }

  // IdWidth: 1 in Codec 8, 2 in Codec 8 Extended, which alone has the
  // variable-length group.
  template <std::size_t IdWidth>
  base::Status read(Reader& in, std::size_t total, std::size_t recordNumber, std::vector<IoItem>& items) {
    const Reader start = in;
    if (readPlanned<IdWidth>(in, total, items)) return {};
    in = start;
    elements_.clear();
    if (!readGroup<IdWidth, 1>(in) || !readGroup<IdWidth, 2>(in) || !readGroup<IdWidth, 4>(in) ||
        !readGroup<IdWidth, 8>(in)) [[unlikely]]
      return failure_;
    if constexpr (IdWidth == 2) {
      constexpr std::size_t kIdAndLength = 4;
      if (auto ok = in.need(IdWidth, "Anzahl der IO-Elemente variabler Länge"); !ok) return ok;
      const auto count = static_cast<std::size_t>(in.take<IdWidth>());
      for (std::size_t i = 0; i < count; ++i) {
        if (auto ok = in.need(kIdAndLength, "IO-Element variabler Länge"); !ok) return ok;
        const auto id = static_cast<std::uint16_t>(in.take<2>());
        const auto length = static_cast<std::uint16_t>(in.take<2>());
        if (auto ok = in.need(length, "Wert eines IO-Elements variabler Länge"); !ok) return ok;
        elements_.push_back(IoElement{0, in.skip(length), id, length, true});
      }
    }
    if (elements_.size() != total)
      return base::fail(avlError(AvlError::IoCountMismatch,
                                 fmt::format("Datensatz {}: IO-Anzahl {} passt nicht zu {} IO-Elementen",
                                             recordNumber, total, elements_.size())));
    sortElements();
    emit(items);
    makePlan();
    return {};
  }

 private:
  // What the last record read the general way leaves for the next: valid
  // when it had no id twice.
  struct Plan {
    bool valid = false;
    std::vector<std::uint16_t> ids;     // in payload order
    std::vector<std::uint32_t> places;  // of each, among the record's items
    std::vector<std::uint8_t> signedAt;  // whether the IO table has each id signed
  };

  // The record by the plan; false, with `items` as it was, when it does not
  // follow it. Where the record is damaged it does not follow the plan
  // either: the general way then finds the reason.
  template <std::size_t IdWidth>
  bool readPlanned(Reader& in, std::size_t total, std::vector<IoItem>& items) {
    if (!plan_.valid || total != plan_.ids.size()) return false;
    const std::size_t base = items.size();
    items.resize(base + total);
    IoItem* out = items.data() + base;
    std::size_t position = 0;
    bool followed = readPlannedGroup<IdWidth, 1>(in, position, out) && readPlannedGroup<IdWidth, 2>(in, position, out) &&
                    readPlannedGroup<IdWidth, 4>(in, position, out) && readPlannedGroup<IdWidth, 8>(in, position, out);
    if constexpr (IdWidth == 2) {
      constexpr std::size_t kIdAndLength = 4;
      if (followed && in.has(IdWidth)) {
        const auto count = static_cast<std::size_t>(in.take<IdWidth>());
        followed = count <= total - position;
        for (std::size_t i = 0; i < count && followed; ++i, ++position) {
          followed = in.has(kIdAndLength);
          if (!followed) break;
          const auto id = static_cast<std::uint16_t>(in.take<2>());
          const auto length = static_cast<std::uint16_t>(in.take<2>());
          followed = id == plan_.ids[position] && in.has(length);
          if (!followed) break;
          IoItem& item = out[plan_.places[position]];
          item.id = id;
          item.keyIsId = true;
          item.kind = IoItem::Kind::Bytes;
          item.text = std::string_view(reinterpret_cast<const char*>(in.skip(length)), length);
        }
      } else {
        followed = false;
      }
    }
    if (followed && position == total) return true;
    items.resize(base);
    return false;
  }

  template <std::size_t IdWidth, std::size_t Width>
  bool readPlannedGroup(Reader& in, std::size_t& position, IoItem* out) const {
    if (!in.has(IdWidth)) return false;
    const auto count = static_cast<std::size_t>(in.take<IdWidth>());
    if (count > plan_.ids.size() - position || !in.has(count * (IdWidth + Width))) return false;
    const unsigned char* p = in.skip(count * (IdWidth + Width));
    for (std::size_t i = 0; i < count; ++i, ++position, p += IdWidth + Width) {
      const auto id = static_cast<std::uint16_t>(loadBigEndian<IdWidth>(p));
      if (id != plan_.ids[position]) return false;
      const std::uint64_t raw = loadBigEndian<Width>(p + IdWidth);
      // Over a zero-filled item: key and text stay empty.
      IoItem& item = out[plan_.places[position]];
      item.id = id;
      item.keyIsId = true;
      if (plan_.signedAt[position]) {
        item.kind = IoItem::Kind::Signed;
        item.number = static_cast<std::uint64_t>(signExtend(raw, Width));
      } else {
        item.kind = IoItem::Kind::Unsigned;
        item.number = raw;
      }
    }
    return true;
  }

  // The plan of the record just read the general way, from order_.
  void makePlan() {
    plan_.ids.resize(elements_.size());
    plan_.places.resize(elements_.size());
    plan_.signedAt.resize(elements_.size());
    plan_.valid = true;
    const std::bitset<65536>& signedId = signedIds();
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const std::size_t index = order_[i] & kIndexMask;
      plan_.ids[index] = elements_[index].id;
      plan_.places[index] = static_cast<std::uint32_t>(i);
      plan_.signedAt[index] = signedId[elements_[index].id];
      if (i + 1 < order_.size() && order_[i + 1] >> kIndexBits == order_[i] >> kIndexBits) plan_.valid = false;
    }
  }

  // One group of fixed-size elements: its count, then id and value of each.
  // False, with the reason in failure_, when it is cut off.
  template <std::size_t IdWidth, std::size_t Width>
  bool readGroup(Reader& in) {
    if (!in.has(IdWidth)) [[unlikely]] {
      failure_ = in.truncated("Anzahl der IO-Elemente");
      return false;
    }
    const auto count = static_cast<std::size_t>(in.take<IdWidth>());
    if (!in.has(count * (IdWidth + Width))) [[unlikely]] {
      failure_ = in.truncated("IO-Element");
      return false;
    }
    const unsigned char* p = in.skip(count * (IdWidth + Width));
    for (std::size_t i = 0; i < count; ++i, p += IdWidth + Width) {
      elements_.push_back(IoElement{loadBigEndian<Width>(p + IdWidth), nullptr,
                                    static_cast<std::uint16_t>(loadBigEndian<IdWidth>(p)),
                                    static_cast<std::uint16_t>(Width), false});
    }
    return true;
  }

  // Puts (text order << kIndexBits | element index) into order_, ascending;
  // of equal ids the later element sorts last.
  void sortElements() {
    if (order_.size() == elements_.size() && !order_.empty()) {
      bool ascending = true;
      std::uint64_t previous = 0;
      for (std::size_t i = 0; i < order_.size() && ascending; ++i) {
        const std::size_t index = order_[i] & kIndexMask;
        const std::uint64_t key = textOrder(elements_[index].id);
        ascending = i == 0 || previous < key;
        previous = key;
        order_[i] = key << kIndexBits | index;
      }
      if (ascending) return;
    }
    order_.clear();
    for (std::size_t i = 0; i < elements_.size(); ++i) order_.push_back(textOrder(elements_[i].id) << kIndexBits | i);
    std::sort(order_.begin(), order_.end());
  }

  void emit(std::vector<IoItem>& items) const {
    const std::bitset<65536>& signedId = signedIds();
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const std::uint64_t key = order_[i] >> kIndexBits;
      if (i + 1 < order_.size() && order_[i + 1] >> kIndexBits == key) continue;  // a later one wins
      const IoElement& element = elements_[order_[i] & kIndexMask];
      IoItem& item = items.emplace_back();
      item.id = element.id;
      item.keyIsId = true;
      if (element.variable) {
        item.kind = IoItem::Kind::Bytes;
        item.text = std::string_view(reinterpret_cast<const char*>(element.bytes), element.length);
      } else if (signedId[element.id]) {
        item.kind = IoItem::Kind::Signed;
        item.number = static_cast<std::uint64_t>(signExtend(element.number, element.length));
      } else {
        item.kind = IoItem::Kind::Unsigned;
        item.number = element.number;
      }
    }
  }

  static std::vector<IoElement>& elementScratch() {
    thread_local std::vector<IoElement> elements;
    return elements;
  }
  static std::vector<std::uint64_t>& orderScratch() {
    thread_local std::vector<std::uint64_t> order;
    return order;
  }
  static Plan& planScratch() {
    thread_local Plan plan;
    return plan;
  }

  std::vector<IoElement>& elements_;
  std::vector<std::uint64_t>& order_;   // of the record before, until sortElements
  Plan& plan_;
  base::Status failure_;  // why readGroup failed
};

// Reads one record: the fixed part, then the event id, the total IO count
// and the IO elements. IdWidth as for IoReader::read.
template <std::size_t IdWidth>
base::Status readRecord(Reader& in, IoReader& io, std::size_t recordNumber, DecodedRecords& out) {
  if (auto ok = in.need(kRecordHeaderSize + 2 * IdWidth, "Datensatzkopf"); !ok) return ok;
  const auto ts = static_cast<std::int64_t>(in.take<8>());
  const auto priority = static_cast<std::int64_t>(in.take<1>());
  const auto longitude = static_cast<std::int32_t>(in.take<4>());
  const auto latitude = static_cast<std::int32_t>(in.take<4>());
  const auto altitude = static_cast<std::int16_t>(in.take<2>());
  const auto angle = static_cast<double>(in.take<2>());
  const auto satellites = static_cast<std::int64_t>(in.take<1>());
  const auto speed = static_cast<double>(in.take<2>());
  const auto event = static_cast<std::int64_t>(in.take<IdWidth>());
  const auto total = static_cast<std::size_t>(in.take<IdWidth>());
  // Built whole rather than value-initialized and then filled: zeroing it
  // first costs more than the fields.
  DecodedRecord& record = out.records.emplace_back(DecodedRecord{
      {ts, latitude / kCoordinateDivisor, longitude / kCoordinateDivisor, altitude, angle, speed, satellites, event,
       priority},
      static_cast<std::uint32_t>(out.items.size()),
      0});
  auto read = io.read<IdWidth>(in, total, recordNumber, out.items);
  record.ioEnd = static_cast<std::uint32_t>(out.items.size());
  return read;
}

// The smallest record: no IO elements, only the group counts.
std::size_t minimumRecordSize(const CodecLayout& layout) {
  const std::size_t groups = kFixedWidths.size() + (layout.variableGroup ? 1 : 0);
  return kRecordHeaderSize + (2 + groups) * layout.idWidth;
}

enum class Form { Frame, Bare };

// The data from the codec id to the second record count, which must end
// exactly where `data` ends. `payloadOffset` is where they start in the payload.
base::Status readData(std::string_view data, std::size_t payloadOffset, Form form, DecodedRecords& out) {
  Reader in(data, payloadOffset);
  if (auto ok = in.need(1, "Codec-ID"); !ok) return base::fail(std::move(ok.error()));
  const auto codec = static_cast<std::uint8_t>(in.take<1>());
  if (codec != kCodec8 && codec != kCodec8Extended)
    return base::fail(avlError(AvlError::UnknownCodec, fmt::format("unbekannte Codec-ID 0x{:02x}", codec)));
  const CodecLayout layout = codec == kCodec8 ? CodecLayout{1, false} : CodecLayout{2, true};

  if (auto ok = in.need(1, "Anzahl der Datensätze"); !ok) return base::fail(std::move(ok.error()));
  const auto count = static_cast<std::size_t>(in.take<1>());
  out.records.reserve(std::min(count, in.remaining() / minimumRecordSize(layout)));
  IoReader io;
  for (std::size_t i = 0; i < count; ++i) {
    auto ok = codec == kCodec8 ? readRecord<1>(in, io, i + 1, out) : readRecord<2>(in, io, i + 1, out);
    if (!ok) return ok;
  }
  if (auto ok = in.need(1, "zweite Anzahl der Datensätze"); !ok) return base::fail(std::move(ok.error()));
  const auto countAgain = static_cast<std::size_t>(in.take<1>());

  if (const std::size_t left = in.remaining(); left != 0) {
    if (form == Form::Frame)
      return base::fail(avlError(AvlError::LengthNotFilled,
                                 fmt::format("die Datensätze füllen die Datenlänge nicht: {} Bytes übrig", left)));
    return base::fail(avlError(AvlError::TrailingBytes,
                               fmt::format("{} überzählige Bytes nach der zweiten Anzahl der Datensätze", left)));
  }
  if (countAgain != count)
    return base::fail(avlError(AvlError::CountMismatch,
                               fmt::format("Anzahl der Datensätze am Ende ({}) weicht vom Anfang ({}) ab", countAgain,
                                           count)));
  if (out.records.empty()) return base::fail(avlError(AvlError::NoRecords, std::string(kNoRecordsMessage)));
  return {};
}

// Preamble, data length, data, CRC: length and CRC are checked before the
// data are read.
base::Status readFrame(std::string_view payload, DecodedRecords& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  if (payload.size() < kFrameHeaderSize)
    return base::fail(avlError(AvlError::Truncated,
                               fmt::format("Daten enden vorzeitig bei Byte {}: Datenlänge fehlt", payload.size())));
  const std::uint64_t length = readBigEndian(bytes + kPreambleSize, kDataLengthSize);
  const std::uint64_t frameSize = kFrameHeaderSize + length + kCrcSize;
  if (frameSize > payload.size())
    return base::fail(avlError(AvlError::LengthPastEnd,
                               fmt::format("Datenlänge {} reicht über das Ende des Payloads ({} Bytes)", length,
                                           payload.size())));
  if (frameSize < payload.size())
    return base::fail(avlError(AvlError::TrailingBytes,
                               fmt::format("{} überzählige Bytes nach der CRC", payload.size() - frameSize)));
  const std::string_view data = payload.substr(kFrameHeaderSize, static_cast<std::size_t>(length));
  const std::uint64_t sent = readBigEndian(bytes + kFrameHeaderSize + length, kCrcSize);
  const std::uint16_t computed = crc16Ibm(data);
  if (sent != computed)
    return base::fail(avlError(AvlError::CrcMismatch,
                               fmt::format("CRC falsch: gesendet {:04x}, berechnet {:04x}", sent, computed)));
  return readData(data, kFrameHeaderSize, Form::Frame, out);
}

bool startsWithPreamble(std::string_view payload) {
  return payload.size() >= kPreambleSize && payload.substr(0, kPreambleSize) == std::string_view("\0\0\0\0", 4);
}

}  // namespace

bool isCodecBinary(std::string_view payload) {
  if (startsWithPreamble(payload)) return true;
  if (payload.empty()) return false;
  const auto first = static_cast<std::uint8_t>(payload.front());
  return first == kCodec8 || first == kCodec8Extended;
}

base::Status decodeCodecBinary(std::string_view payload, DecodedRecords& out) {
  out.clear();
  auto decoded = startsWithPreamble(payload) ? readFrame(payload, out) : readData(payload, 0, Form::Bare, out);
  if (!decoded) out.clear();  // no part of a payload that failed
  return decoded;
}

base::Result<std::vector<Record>> parseCodecBinary(std::string_view payload) {
  DecodedRecords decoded;
  if (auto ok = decodeCodecBinary(payload, decoded); !ok) return base::fail(std::move(ok.error()));
  return toRecords(decoded);
}

std::uint16_t crc16Ibm(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  unsigned crc = 0;
  constexpr std::size_t kLast = kCrcSlices - 1;
  for (; n >= kCrcSlices; n -= kCrcSlices, p += kCrcSlices) {
    const auto& t = kCrcTables;
    unsigned next = t[kLast][(crc ^ p[0]) & 0xFF] ^ t[kLast - 1][(crc >> 8 ^ p[1]) & 0xFF];
    for (std::size_t k = 2; k < kCrcSlices; ++k) next ^= t[kLast - k][p[k]];
    crc = next;
  }
  for (; n > 0; --n, ++p) crc = crc >> 8 ^ kCrcTables[0][(crc ^ *p) & 0xFF];
  return static_cast<std::uint16_t>(crc);
}

}  // namespace rovelog
