// Codec 8 and Codec 8 Extended: the frame is checked as a whole (length, CRC)
// before its data are read; every read is bounded by the data's end, and what
// is allocated is bounded by the bytes that are actually there.

#include "tracker/avl_binary.hpp"

#include <algorithm>
#include <array>
#include <bitset>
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

// The CRC eight bytes at a time ("slicing by 8"): table k gives what a byte
// contributes when k more bytes follow it in the step.
constexpr std::size_t kCrcSlices = 8;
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
    if (remaining() >= n) return {};
    return base::fail(
        avlError(AvlError::Truncated, fmt::format("Daten enden vorzeitig bei Byte {}: {} fehlt", offset(), what)));
  }

  // The next `width` bytes as a big-endian number; only after need().
  std::uint64_t take(std::size_t width) {
    const std::uint64_t v = readBigEndian(p_, width);
    p_ += width;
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

// One IO element as it lies in the payload.
struct IoElement {
  const unsigned char* value;
  std::uint32_t length;
  std::uint16_t id;
  bool variable;  // from the variable-length group: kept as its bytes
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
// items in the order of their keys' texts, each id once. The elements are
// gathered first, then put in order. A tracker sends the same ids in the
// same order record after record, so the previous record's order is tried
// first: when it puts this record's ids in strictly ascending order, that is
// the one sorted order, with no id twice. The scratch vectors stay with the
// thread between records, unless a record made them unusually large.
class IoReader {
 public:
  IoReader() : elements_(elementScratch()), order_(orderScratch()) {}
  IoReader(const IoReader&) = delete;
  IoReader& operator=(const IoReader&) = delete;
  ~IoReader() {
    constexpr std::size_t kKeptElements = 4096;
    if (elements_.capacity() > kKeptElements) elements_ = {};
    if (order_.capacity() > kKeptElements) order_ = {};
  }

  base::Status read(Reader& in, const CodecLayout& layout, std::size_t total, std::size_t recordNumber,
                    std::vector<IoItem>& items) {
    elements_.clear();
    const std::size_t idWidth = layout.idWidth;
    for (const std::size_t width : kFixedWidths) {
      if (auto ok = in.need(idWidth, "Anzahl der IO-Elemente"); !ok) return ok;
      const auto count = static_cast<std::size_t>(in.take(idWidth));
      if (auto ok = in.need(count * (idWidth + width), "IO-Element"); !ok) return ok;
      for (std::size_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::uint16_t>(in.take(idWidth));
        elements_.push_back(IoElement{in.skip(width), static_cast<std::uint32_t>(width), id, false});
      }
    }
    if (layout.variableGroup) {
      constexpr std::size_t kIdAndLength = 4;
      if (auto ok = in.need(idWidth, "Anzahl der IO-Elemente variabler Länge"); !ok) return ok;
      const auto count = static_cast<std::size_t>(in.take(idWidth));
      for (std::size_t i = 0; i < count; ++i) {
        if (auto ok = in.need(kIdAndLength, "IO-Element variabler Länge"); !ok) return ok;
        const auto id = static_cast<std::uint16_t>(in.take(2));
        const auto length = static_cast<std::size_t>(in.take(2));
        if (auto ok = in.need(length, "Wert eines IO-Elements variabler Länge"); !ok) return ok;
        elements_.push_back(IoElement{in.skip(length), static_cast<std::uint32_t>(length), id, true});
      }
    }
    if (elements_.size() != total)
      return base::fail(avlError(AvlError::IoCountMismatch,
                                 fmt::format("Datensatz {}: IO-Anzahl {} passt nicht zu {} IO-Elementen",
                                             recordNumber, total, elements_.size())));
    sortElements();
    emit(items);
    return {};
  }

 private:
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
        item.text = std::string_view(reinterpret_cast<const char*>(element.value), element.length);
        continue;
      }
      const std::uint64_t raw = readBigEndian(element.value, element.length);
      if (signedId[element.id]) {
        item.kind = IoItem::Kind::Signed;
        item.number = static_cast<std::uint64_t>(signExtend(raw, element.length));
      } else {
        item.kind = IoItem::Kind::Unsigned;
        item.number = raw;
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

  std::vector<IoElement>& elements_;
  std::vector<std::uint64_t>& order_;
};

// Reads one record: the fixed part, then the event id, the total IO count
// and the IO elements.
base::Status readRecord(Reader& in, const CodecLayout& layout, std::size_t recordNumber, DecodedRecords& out) {
  const std::size_t idWidth = layout.idWidth;
  if (auto ok = in.need(kRecordHeaderSize + 2 * idWidth, "Datensatzkopf"); !ok) return ok;
  DecodedRecord& record = out.records.emplace_back();
  record.TS = static_cast<std::int64_t>(in.take(8));
  record.Priority = static_cast<std::int64_t>(in.take(1));
  const auto longitude = static_cast<std::int32_t>(in.take(4));
  const auto latitude = static_cast<std::int32_t>(in.take(4));
  record.Lon = longitude / kCoordinateDivisor;
  record.Lat = latitude / kCoordinateDivisor;
  record.Alt = static_cast<std::int16_t>(in.take(2));
  record.Angle = static_cast<double>(in.take(2));
  record.Sats = static_cast<std::int64_t>(in.take(1));
  record.Speed = static_cast<double>(in.take(2));
  record.Event = static_cast<std::int64_t>(in.take(idWidth));
  const auto total = static_cast<std::size_t>(in.take(idWidth));
  record.ioBegin = static_cast<std::uint32_t>(out.items.size());
  IoReader io;
  auto read = io.read(in, layout, total, recordNumber, out.items);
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
  const auto codec = static_cast<std::uint8_t>(in.take(1));
  if (codec != kCodec8 && codec != kCodec8Extended)
    return base::fail(avlError(AvlError::UnknownCodec, fmt::format("unbekannte Codec-ID 0x{:02x}", codec)));
  const CodecLayout layout = codec == kCodec8 ? CodecLayout{1, false} : CodecLayout{2, true};

  if (auto ok = in.need(1, "Anzahl der Datensätze"); !ok) return base::fail(std::move(ok.error()));
  const auto count = static_cast<std::size_t>(in.take(1));
  out.records.reserve(std::min(count, in.remaining() / minimumRecordSize(layout)));
  for (std::size_t i = 0; i < count; ++i) {
    if (auto ok = readRecord(in, layout, i + 1, out); !ok) return ok;
  }
  if (auto ok = in.need(1, "zweite Anzahl der Datensätze"); !ok) return base::fail(std::move(ok.error()));
  const auto countAgain = static_cast<std::size_t>(in.take(1));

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
  for (; n >= kCrcSlices; n -= kCrcSlices, p += kCrcSlices) {
    const auto& t = kCrcTables;
    crc = t[7][(crc ^ p[0]) & 0xFF] ^ t[6][(crc >> 8 ^ p[1]) & 0xFF] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = crc >> 8 ^ kCrcTables[0][(crc ^ *p) & 0xFF];
  return static_cast<std::uint16_t>(crc);
}

}  // namespace rovelog
