#include "tracker/payload_decoder.hpp"

#include "tracker/avl_binary.hpp"
#include "tracker/codec.hpp"

namespace rovelog {

PayloadDecoding decodePayload(std::string_view payload, DecodedRecords& out) {
  // A JSON text never starts with a zero byte or a binary codec id, so the
  // first bytes tell the two formats apart.
  if (isCodecBinary(payload)) return {true, decodeCodecBinary(payload, out)};
  return {false, decodeCodecJSON(payload, out)};
}

}  // namespace rovelog
