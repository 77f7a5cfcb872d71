// Codec 8 and Codec 8 Extended: the frame is checked as a whole (length, CRC)
// before its data are read; every read is bounded by the data's end, and what
// is allocated is bounded by the bytes that are actually there.

#include "tracker/avl_binary.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "tracker/avl_io_reader.hpp"
#include "tracker/avl_reader.hpp"
#include "tracker/codec.hpp"
#include "tracker/decoded_records.hpp"

namespace rovelog {
namespace {

using avl_detail::avlError;
using avl_detail::IOReader;
using avl_detail::Reader;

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

// Codec 8 writes IO ids and counts in one byte, 8 Extended in two, and only
// 8 Extended has the group of variable-length elements.
struct CodecLayout {
  std::size_t idWidth;
  bool variableGroup;
};

std::uint64_t readBigEndian(const unsigned char* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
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

// Reads one record: the fixed part, then the event id, the total IO count
// and the IO elements. IdWidth as for IOReader::read.
template <std::size_t IDWidth>
base::Status readRecord(Reader& in, IOReader& io, std::size_t recordNumber, DecodedRecords& out) {
  if (auto ok = in.need(kRecordHeaderSize + 2 * IDWidth, "Datensatzkopf"); !ok) return ok;
  const auto ts = static_cast<std::int64_t>(in.take<8>());
  const auto priority = static_cast<std::int64_t>(in.take<1>());
  const auto longitude = static_cast<std::int32_t>(in.take<4>());
  const auto latitude = static_cast<std::int32_t>(in.take<4>());
  const auto altitude = static_cast<std::int16_t>(in.take<2>());
  const auto angle = static_cast<double>(in.take<2>());
  const auto satellites = static_cast<std::int64_t>(in.take<1>());
  const auto speed = static_cast<double>(in.take<2>());
  const auto event = static_cast<std::int64_t>(in.take<IDWidth>());
  const auto total = static_cast<std::size_t>(in.take<IDWidth>());
  // Built whole rather than value-initialized and then filled: zeroing it
  // first costs more than the fields.
  DecodedRecord& record = out.records.emplace_back(DecodedRecord{
      {ts, latitude / kCoordinateDivisor, longitude / kCoordinateDivisor, altitude, angle, speed, satellites, event,
       priority},
      static_cast<std::uint32_t>(out.items.size()),
      0});
  auto read = io.read<IDWidth>(in, total, recordNumber, out.items);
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
    return base::fail(avlError(AVLError::UnknownCodec, fmt::format("unbekannte Codec-ID 0x{:02x}", codec)));
  const CodecLayout layout = codec == kCodec8 ? CodecLayout{1, false} : CodecLayout{2, true};

  if (auto ok = in.need(1, "Anzahl der Datensätze"); !ok) return base::fail(std::move(ok.error()));
  const auto count = static_cast<std::size_t>(in.take<1>());
  out.records.reserve(std::min(count, in.remaining() / minimumRecordSize(layout)));
  IOReader io;
  for (std::size_t i = 0; i < count; ++i) {
    auto ok = codec == kCodec8 ? readRecord<1>(in, io, i + 1, out) : readRecord<2>(in, io, i + 1, out);
    if (!ok) return ok;
  }
  if (auto ok = in.need(1, "zweite Anzahl der Datensätze"); !ok) return base::fail(std::move(ok.error()));
  const auto countAgain = static_cast<std::size_t>(in.take<1>());

  if (const std::size_t left = in.remaining(); left != 0) {
    if (form == Form::Frame)
      return base::fail(avlError(AVLError::LengthNotFilled,
                                 fmt::format("die Datensätze füllen die Datenlänge nicht: {} Bytes übrig", left)));
    return base::fail(avlError(AVLError::TrailingBytes,
                               fmt::format("{} überzählige Bytes nach der zweiten Anzahl der Datensätze", left)));
  }
  if (countAgain != count)
    return base::fail(avlError(AVLError::CountMismatch,
                               fmt::format("Anzahl der Datensätze am Ende ({}) weicht vom Anfang ({}) ab", countAgain,
                                           count)));
  if (out.records.empty()) return base::fail(avlError(AVLError::NoRecords, std::string(kNoRecordsMessage)));
  return {};
}

// Preamble, data length, data, CRC: length and CRC are checked before the
// data are read.
base::Status readFrame(std::string_view payload, DecodedRecords& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  if (payload.size() < kFrameHeaderSize)
    return base::fail(avlError(AVLError::Truncated,
                               fmt::format("Daten enden vorzeitig bei Byte {}: Datenlänge fehlt", payload.size())));
  const std::uint64_t length = readBigEndian(bytes + kPreambleSize, kDataLengthSize);
  const std::uint64_t frameSize = kFrameHeaderSize + length + kCrcSize;
  if (frameSize > payload.size())
    return base::fail(avlError(AVLError::LengthPastEnd,
                               fmt::format("Datenlänge {} reicht über das Ende des Payloads ({} Bytes)", length,
                                           payload.size())));
  if (frameSize < payload.size())
    return base::fail(avlError(AVLError::TrailingBytes,
                               fmt::format("{} überzählige Bytes nach der CRC", payload.size() - frameSize)));
  const std::string_view data = payload.substr(kFrameHeaderSize, static_cast<std::size_t>(length));
  const std::uint64_t sent = readBigEndian(bytes + kFrameHeaderSize + length, kCrcSize);
  const std::uint16_t computed = crc16Ibm(data);
  if (sent != computed)
    return base::fail(avlError(AVLError::CrcMismatch,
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
