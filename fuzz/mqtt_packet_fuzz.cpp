// The MQTT packet decoder on arbitrary bytes: framing in arbitrary chunks,
// decoding in the chosen protocol version, and for every packet that decodes,
// encoding it again must succeed and decode to the same packet.
//
// Input: one control byte, then the byte stream of a connection.
//   bits 0-2: protocol version, modulo 3 (so 3 = 3.1, 4 = 3.1.1, 5 = 5)
//   bit 3:    read as a new server connection (only a bounded CONNECT first)
//   bits 4-7: size of the chunks the stream arrives in (+1)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mqtt/protocol/packet_codec.hpp"

namespace {

mqtt::ProtocolVersion versionOf(std::uint8_t control) {
  switch ((control & 0x07) % 3) {
    case 0: return mqtt::ProtocolVersion::V31;
    case 1: return mqtt::ProtocolVersion::V311;
    default: return mqtt::ProtocolVersion::V5;
  }
}

void checkRoundTrip(const mqtt::Packet& packet, mqtt::ProtocolVersion version) {
  if (const auto* connect = std::get_if<mqtt::Connect>(&packet)) version = connect->version;
  std::string bytes;
  if (!mqtt::encode(packet, version, bytes)) __builtin_trap();
  if (mqtt::encodedSize(packet, version) != bytes.size()) __builtin_trap();
  std::string_view input = bytes;
  mqtt::FrameReader reader;
  const auto frame = reader.read(input);
  if (!frame || !*frame || !input.empty()) __builtin_trap();
  const auto again = mqtt::decode(**frame, version);
  if (!again || *again != packet) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  auto version = versionOf(control);
  const bool newConnection = (control & 0x08) != 0;
  const std::size_t chunkSize = (control >> 4) + 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  mqtt::FrameReader reader = newConnection ? mqtt::FrameReader::forNewConnection(1024) : mqtt::FrameReader();
  bool connected = !newConnection;
  for (std::size_t offset = 0; offset < stream.size(); offset += chunkSize) {
    // Each chunk is copied, so that a frame pointing past its read is caught.
    const std::string chunk(stream.substr(offset, chunkSize));
    std::string_view input = chunk;
    for (;;) {
      const auto frame = reader.read(input);
      if (!frame) {
        (void)mqtt::replyPacket(frame.error());
        return 0;
      }
      if (!*frame) break;
      const auto packet = mqtt::decode(**frame, version);
      if (!packet) {
        if (const auto reply = mqtt::replyPacket(packet.error())) {
          std::string out;
          if (!mqtt::encode(*reply, packet.error().replyVersion, out)) __builtin_trap();
        }
        return 0;
      }
      checkRoundTrip(*packet, version);
      if (!connected) {
        version = std::get<mqtt::Connect>(*packet).version;
        reader.connected(version);
        connected = true;
      }
    }
    if (!input.empty()) __builtin_trap();
  }
  return 0;
}
