#pragma once

// Helpers shared by the codec tests: byte strings written as hex, frames and
// decoding a whole byte string.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/protocol/packet_codec.hpp"

namespace mqtt::test {

// "10 0c 00 04" or "100c0004" -> bytes; blanks are ignored, and so is text in
// single quotes, which stands for its own bytes: "00 04 'MQTT'".
inline std::string bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    const char c = hex[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if (c == '\'') {
      const auto end = hex.find('\'', i + 1);
      out.append(hex.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

// A whole packet: the header byte, the remaining length and the body.
inline std::string packetBytes(std::uint8_t header, std::string_view body) {
  std::string out(1, static_cast<char>(header));
  auto length = static_cast<std::uint32_t>(body.size());
  do {
    auto b = static_cast<std::uint8_t>(length & 0x7F);
    length >>= 7;
    if (length) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (length);
  out.append(body);
  return out;
}

inline std::string encoded(const Packet& packet, ProtocolVersion version) {
  std::string out;
  const auto status = encode(packet, version, out);
  EXPECT_TRUE(status) << (status ? "" : status.error().message);
  return out;
}

// Frames and decodes every packet of `data`; stops at the first error.
struct Decoded {
  std::vector<Packet> packets;
  std::optional<DecodeError> error;
  bool incomplete = false;  // bytes of an unfinished frame are left
};

inline Decoded decodeAll(std::string_view data, ProtocolVersion version) {
  Decoded result;
  FrameReader reader;
  for (;;) {
    auto frame = reader.read(data);
    if (!frame) {
      result.error = frame.error();
      return result;
    }
    if (!*frame) break;
    auto packet = decode(**frame, version);
    if (!packet) {
      result.error = packet.error();
      return result;
    }
    result.packets.push_back(std::move(*packet));
  }
  result.incomplete = reader.inFrame();
  return result;
}

}  // namespace mqtt::test
