#pragma once

// The decoder of the binary AVL codecs (Codec 8 and Codec 8 Extended).

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tracker/decoded_records.hpp"
#include "tracker/record.hpp"

namespace rovelog {

// The maker's binary AVL codecs that a tracker may publish instead of JSON.
inline constexpr std::uint8_t kCodec8 = 0x08;
inline constexpr std::uint8_t kCodec8Extended = 0x8E;

// Why a binary payload was not decoded: domain "avl", code one of these.
inline constexpr std::string_view kAVLErrorDomain = "avl";
enum class AVLError : int {
  Truncated = 1,     // a field is cut off by the end of the data
  LengthPastEnd,     // the frame's data length runs past the payload
  TrailingBytes,     // bytes after the CRC, or after the bare form's second count
  CrcMismatch,       // the frame's CRC does not match its data
  UnknownCodec,      // neither Codec 8 nor Codec 8 Extended
  CountMismatch,     // the record count after the records differs from the one before
  LengthNotFilled,   // the records end before the frame's data length does
  IOCountMismatch,   // a record's total IO count differs from its elements
  NoRecords,         // a record count of zero
};

// True for a payload that the binary decoder is meant to read: one that starts
// with the frame's four zero bytes or with a codec id of Codec 8 or 8 Extended.
// A JSON text never starts with those bytes.
bool isCodecBinary(std::string_view payload);

// Decodes a Codec 8 or Codec 8 Extended payload into `out` (cleared first),
// either as the full frame (four zero bytes, data length, data, CRC) or bare
// (the data alone, from the codec id to the second record count), into the
// records that a Codec-JSON payload with the same content gives: position in
// degrees, the event IO id, IO values under their decimal ids (integers keep
// their numbers, signed where the IO table says so, at the element's width;
// their text is decimal) and variable-length values as bytes (their text is
// lower-case hex). A success holds at least one record, a failure none.
base::Status decodeCodecBinary(std::string_view payload, DecodedRecords& out);

// The records of decodeCodecBinary as Records with their IO maps, or its failure.
base::Result<std::vector<Record>> parseCodecBinary(std::string_view payload);

// CRC-16/IBM (reflected polynomial 0xA001, initial value 0) as the frame
// carries it over its data.
std::uint16_t crc16Ibm(std::string_view bytes);

}  // namespace rovelog
