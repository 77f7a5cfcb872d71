// Codec 8 and Codec 8 Extended: the frame is checked as a whole (length, CRC)
// before its data are read; every read is bounded by the data's end, and what
// is allocated is bounded by the bytes that are actually there.

#include "tracker/avl_binary.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "tracker/avl_ids.hpp"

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

// An IO key is the id's decimal text, at most five digits for a 16-bit id.
constexpr std::size_t kMaxKeyDigits = 5;
// The sort key of an IO element: the key's digits big-endian from the top
// byte, zero-padded (so that it orders like the key text in the map), and
// below them the element's place in the record (so that of equal ids the last
// one wins, as a repeated JSON key does).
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
  bool variable;  // from the variable-length group: written as hex text
};

// Reads the IO elements of one record and enters them into its map. The
// elements are gathered first and entered in the map's key order, each at the
// end, instead of searching the tree for every one. The scratch vectors stay
// with the thread between records, unless a record made them unusually large.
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
                    Record& record) {
    elements_.clear();
    order_.clear();
    const std::size_t idWidth = layout.idWidth;
    for (const std::size_t width : kFixedWidths) {
      if (auto ok = in.need(idWidth, "Anzahl der IO-Elemente"); !ok) return ok;
      const auto count = static_cast<std::size_t>(in.take(idWidth));
      if (auto ok = in.need(count * (idWidth + width), "IO-Element"); !ok) return ok;
      for (std::size_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::uint16_t>(in.take(idWidth));
        add(IoElement{in.skip(width), static_cast<std::uint32_t>(width), id, false});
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
        add(IoElement{in.skip(length), static_cast<std::uint32_t>(length), id, true});
      }
    }
    if (elements_.size() != total)
      return base::fail(avlError(AvlError::IoCountMismatch,
                                 fmt::format("Datensatz {}: IO-Anzahl {} passt nicht zu {} IO-Elementen",
                                             recordNumber, total, elements_.size())));
    fill(record);
    return {};
  }

 private:
  void add(const IoElement& element) {
    order_.push_back(keyDigits(element.id) << kIndexBits | elements_.size());
    elements_.push_back(element);
  }

  // The decimal digits of `id` as bytes, the first in the top one of the
  // kMaxKeyDigits bytes, zero-padded below the last.
  static std::uint64_t keyDigits(std::uint16_t id) {
    std::uint64_t digits = 0;
    std::size_t count = 0;
    unsigned rest = id;
    do {
      digits |= std::uint64_t{'0' + rest % 10} << (8 * count++);
      rest /= 10;
    } while (rest != 0);
    return digits << (8 * (kMaxKeyDigits - count));
  }

  void fill(Record& record) {
    std::sort(order_.begin(), order_.end());
    const std::bitset<65536>& signedId = signedIds();
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const std::uint64_t key = order_[i] >> kIndexBits;
      if (i + 1 < order_.size() && order_[i + 1] >> kIndexBits == key) continue;  // a later one wins
      const std::size_t index = order_[i] & kIndexMask;
      const IoElement& element = elements_[index];

      std::array<char, kMaxKeyDigits> keyText{};
      std::size_t keyLength = 0;
      for (std::size_t shift = 8 * kMaxKeyDigits; shift > 0 && (key >> (shift - 8) & 0xFF) != 0; shift -= 8)
        keyText[keyLength++] = static_cast<char>(key >> (shift - 8));
      const std::string_view keyView(keyText.data(), keyLength);

      if (element.variable) {
        static constexpr char kHexDigits[] = "0123456789abcdef";
        const auto at = record.IO.emplace_hint(record.IO.end(), std::piecewise_construct,
                                               std::forward_as_tuple(keyView),
                                               std::forward_as_tuple(2 * std::size_t{element.length}, '\0'));
        char* out = at->second.data();
        for (std::size_t b = 0; b < element.length; ++b) {
          *out++ = kHexDigits[element.value[b] >> 4];
          *out++ = kHexDigits[element.value[b] & 0xF];
        }
        continue;
      }
      constexpr std::size_t kMaxDecimal = 20;  // 18446744073709551615, or a sign and 19 digits
      std::array<char, kMaxDecimal> text{};
      const std::uint64_t raw = readBigEndian(element.value, element.length);
      const auto written = signedId[element.id]
                               ? std::to_chars(text.data(), text.data() + text.size(), signExtend(raw, element.length))
                               : std::to_chars(text.data(), text.data() + text.size(), raw);
      record.IO.emplace_hint(record.IO.end(), std::piecewise_construct, std::forward_as_tuple(keyView),
                             std::forward_as_tuple(text.data(), written.ptr));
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
base::Status readRecord(Reader& in, const CodecLayout& layout, std::size_t recordNumber, Record& record) {
  const std::size_t idWidth = layout.idWidth;
  if (auto ok = in.need(kRecordHeaderSize + 2 * idWidth, "Datensatzkopf"); !ok) return ok;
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
  IoReader io;
  return io.read(in, layout, total, recordNumber, record);
}

// The smallest record: no IO elements, only the group counts.
std::size_t minimumRecordSize(const CodecLayout& layout) {
  const std::size_t groups = kFixedWidths.size() + (layout.variableGroup ? 1 : 0);
  return kRecordHeaderSize + (2 + groups) * layout.idWidth;
}

enum class Form { Frame, Bare };

// The data from the codec id to the second record count, which must end
// exactly where `data` ends. `payloadOffset` is where they start in the payload.
base::Result<std::vector<Record>> readData(std::string_view data, std::size_t payloadOffset, Form form) {
  Reader in(data, payloadOffset);
  if (auto ok = in.need(1, "Codec-ID"); !ok) return base::fail(std::move(ok.error()));
  const auto codec = static_cast<std::uint8_t>(in.take(1));
  if (codec != kCodec8 && codec != kCodec8Extended)
    return base::fail(avlError(AvlError::UnknownCodec, fmt::format("unbekannte Codec-ID 0x{:02x}", codec)));
  const CodecLayout layout = codec == kCodec8 ? CodecLayout{1, false} : CodecLayout{2, true};

  if (auto ok = in.need(1, "Anzahl der Datensätze"); !ok) return base::fail(std::move(ok.error()));
  const auto count = static_cast<std::size_t>(in.take(1));
  std::vector<Record> records;
  records.reserve(std::min(count, in.remaining() / minimumRecordSize(layout)));
  for (std::size_t i = 0; i < count; ++i) {
    if (auto ok = readRecord(in, layout, i + 1, records.emplace_back()); !ok) return base::fail(std::move(ok.error()));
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
  if (records.empty()) return base::fail(avlError(AvlError::NoRecords, std::string(kNoRecordsMessage)));
  return records;
}

// Preamble, data length, data, CRC: length and CRC are checked before the
// data are read.
base::Result<std::vector<Record>> readFrame(std::string_view payload) {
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
  return readData(data, kFrameHeaderSize, Form::Frame);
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

base::Result<std::vector<Record>> parseCodecBinary(std::string_view payload) {
  if (startsWithPreamble(payload)) return readFrame(payload);
  return readData(payload, 0, Form::Bare);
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
