#pragma once

// The wire format of MQTT 3.1, 3.1.1 and 5: framing of the byte stream into
// packets (FrameReader), decoding a frame into a Packet (decode) and encoding a
// Packet into bytes (encode).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mqtt/protocol/packet.hpp"

namespace mqtt {

// The largest value a four-byte variable byte integer can hold.
inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;
inline constexpr std::size_t kMaxVariableByteIntegerLength = 4;
// Strings and binary data carry a two-byte length.
inline constexpr std::size_t kMaxStringLength = 65'535;
// A sensible ceiling for the first packet of a connection: a CONNECT with a
// will of the largest possible topic and payload plus room for properties.
// Anything beyond is refused before it is buffered.
inline constexpr std::uint32_t kDefaultMaxConnectLength = 192 * 1024;

// Limits of ours on what one packet may carry, so that a packet of tiny
// entries cannot make its decoded form many times larger than its bytes.
// Beyond them a packet is refused with ImplementationSpecificError (0x83).
inline constexpr std::size_t kMaxUserProperties = 4096;  // per property list
inline constexpr std::size_t kMaxTopicFiltersPerPacket = 65'535;  // SUBSCRIBE, UNSUBSCRIBE

// One packet as framed on the wire, not yet decoded: the fixed header's
// first byte and the bytes that follow the remaining length.
struct Frame {
  std::uint8_t header = 0;
  std::string_view body;

  PacketType type() const { return static_cast<PacketType>(header >> 4); }
  std::uint8_t flags() const { return header & 0x0F; }
};

// What the receiver sends before it closes the connection because of bad input.
enum class ErrorReply : std::uint8_t {
  None,        // close without a word (MQTT 3.1/3.1.1 or before the version is known)
  Connack,     // a refusing CONNACK with `reason`
  Disconnect,  // an MQTT 5 DISCONNECT with `reason`
};

// Why bytes from a peer were refused. The connection is to be closed after
// sending the reply, if any, encoded with `replyVersion`.
struct DecodeError {
  ReasonCode reason = ReasonCode::MalformedPacket;
  ErrorReply reply = ErrorReply::None;
  ProtocolVersion replyVersion = ProtocolVersion::V5;
  std::string message;  // for the log, German
};

// The packet to send for `error` before closing, if any.
std::optional<Packet> replyPacket(const DecodeError& error);

// Splits a byte stream into frames, whatever the split of the bytes into
// reads. It holds only the fixed header state while a frame's header is
// arriving; the body is copied only when a frame spans reads, and then the
// copy grows with the bytes actually received, never with the length a peer
// merely announces. Between frames it holds no heap memory.
//
//   std::string_view data(buffer, bytesRead);
//   for (;;) {
//     auto frame = reader.read(data);        // consumes from data
//     if (!frame) { /* send replyPacket(frame.error()), close */ }
//     if (!*frame) break;                    // all of data consumed, no frame pending
//     handle(**frame);                       // the view is valid until the next read()
//   }
//
// A frame's body may point into the caller's input, so the caller keeps its
// buffer unchanged until it has handled the frame.
class FrameReader {
 public:
  // A reader without restrictions (up to kMaxRemainingLength, any type).
  FrameReader() = default;

  // The state of a new server connection: only a CONNECT may come, with at most
  // `maxConnectLength` bytes of remaining length; anything else is refused at
  // its first bytes.
  static FrameReader forNewConnection(std::uint32_t maxConnectLength = kDefaultMaxConnectLength);

  // After the CONNECT was accepted: every packet type may follow, up to
  // `maxRemainingLength`, and errors are replied to as `version` requires.
  void connected(ProtocolVersion version, std::uint32_t maxRemainingLength = kMaxRemainingLength);

  // Consumes bytes of `input` (advancing it) until a frame is complete or the
  // input is used up. Returns the frame, or nullopt when more bytes are needed.
  std::expected<std::optional<Frame>, DecodeError> read(std::string_view& input);

  // Whether part of a frame has been read and the rest is awaited.
  bool inFrame() const { return stage_ != Stage::Idle; }
  // Heap bytes held right now (for tests and memory accounting).
  std::size_t heldCapacity() const;

 private:
  enum class Stage : std::uint8_t { Idle, Length, Body, Done };

  DecodeError error(ReasonCode reason, std::string message) const;
  void release();

  std::string body_;  // only for a frame that spans reads
  std::uint32_t remaining_ = 0;  // announced remaining length
  std::uint32_t maxRemainingLength_ = kMaxRemainingLength;
  std::uint8_t header_ = 0;
  std::uint8_t lengthBytes_ = 0;
  Stage stage_ = Stage::Idle;
  bool connectOnly_ = false;
  std::optional<ProtocolVersion> version_;
};

using DecodeResult = std::expected<Packet, DecodeError>;

// Decodes one frame strictly as the MQTT standard of `version` requires. A
// CONNECT carries its own version and is decoded whatever `version` says.
DecodeResult decode(const Frame& frame, ProtocolVersion version);

// Appends the packet's bytes to `out`, as `version` writes them (MQTT 3.1 and
// 3.1.1 leave out properties and reason codes). Fails, leaving `out` as it was,
// when a string is longer than kMaxStringLength, the packet would exceed
// kMaxRemainingLength, or the packet type does not exist in `version`.
base::Status encode(const Packet& packet, ProtocolVersion version, std::string& out);

// The number of bytes encode() would append, or nullopt where it would fail.
// Lets the broker honour a client's maximum packet size without encoding.
std::optional<std::size_t> encodedSize(const Packet& packet, ProtocolVersion version);

}  // namespace mqtt
