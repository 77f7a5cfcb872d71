#pragma once

// The decoder for any payload a tracker publishes: binary Codec 8 (Extended)
// or Codec-JSON, told apart by the first bytes.

#include <string_view>

#include "base/error.hpp"
#include "tracker/decoded_records.hpp"

namespace rovelog {

// Which decoder a payload went to, and its result.
struct PayloadDecoding {
  bool binary = false;  // isCodecBinary(payload)
  base::Status status;
};

// Decodes a payload into `out` with the decoder its first bytes call for:
// decodeCodecBinary or decodeCodecJSON.
PayloadDecoding decodePayload(std::string_view payload, DecodedRecords& out);

}  // namespace rovelog
