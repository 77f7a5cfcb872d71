#include <fmt/format.h>

#include <algorithm>

#include "mqtt/protocol/packet_codec.hpp"

namespace mqtt {

namespace {
constexpr std::uint8_t kContinuationBit = 0x80;
constexpr std::uint8_t kValueBits = 0x7F;
}  // namespace

FrameReader FrameReader::forNewConnection(std::uint32_t maxConnectLength) {
  FrameReader reader;
  reader.connectOnly_ = true;
  reader.maxRemainingLength_ = std::min(maxConnectLength, kMaxRemainingLength);
  return reader;
}

void FrameReader::connected(ProtocolVersion version, std::uint32_t maxRemainingLength) {
  connectOnly_ = false;
  version_ = version;
  maxRemainingLength_ = std::min(maxRemainingLength, kMaxRemainingLength);
}

std::size_t FrameReader::heldCapacity() const {
  // An empty std::string may still report its in-object capacity.
  return body_.capacity() > std::string().capacity() ? body_.capacity() : 0;
}

DecodeError FrameReader::error(ReasonCode reason, std::string message) const {
  DecodeError e;
  e.reason = reason;
  e.replyVersion = version_.value_or(ProtocolVersion::V311);
  e.reply = version_ == ProtocolVersion::V5 ? ErrorReply::Disconnect : ErrorReply::None;
  e.message = std::move(message);
  return e;
}

void FrameReader::release() { std::string().swap(body_); }

std::expected<std::optional<Frame>, DecodeError> FrameReader::read(std::string_view& input) {
  if (stage_ == Stage::Done) {
    // The previous frame has been handled: forget it, and its memory with it.
    release();
    stage_ = Stage::Idle;
  }
  while (!input.empty()) {
    switch (stage_) {
      case Stage::Idle: {
        header_ = static_cast<std::uint8_t>(input.front());
        input.remove_prefix(1);
        const auto type = header_ >> 4;
        if (type == 0) return std::unexpected(error(ReasonCode::MalformedPacket, "reservierter Pakettyp 0"));
        if (connectOnly_ && type != static_cast<int>(PacketType::Connect))
          return std::unexpected(error(ReasonCode::ProtocolError,  // [MQTT-3.1.0-1]
                                       fmt::format("erstes Paket ist {} statt CONNECT",
                                                   packetTypeName(static_cast<PacketType>(type)))));
        remaining_ = 0;
        lengthBytes_ = 0;
        stage_ = Stage::Length;
        break;
      }
      case Stage::Length: {
        const auto b = static_cast<std::uint8_t>(input.front());
        input.remove_prefix(1);
        remaining_ |= static_cast<std::uint32_t>(b & kValueBits) << (7 * lengthBytes_);
        ++lengthBytes_;
        if (b & kContinuationBit) {
          if (lengthBytes_ == kMaxVariableByteIntegerLength)
            return std::unexpected(error(ReasonCode::MalformedPacket, "Restlänge länger als 4 Bytes"));
          break;
        }
        if (remaining_ > maxRemainingLength_)
          return std::unexpected(error(ReasonCode::PacketTooLarge,
                                       fmt::format("Paket mit {} Bytes zu groß (höchstens {})", remaining_,
                                                   maxRemainingLength_)));
        stage_ = Stage::Body;
        if (remaining_ == 0) {
          stage_ = Stage::Done;
          return Frame{header_, {}};
        }
        break;
      }
      case Stage::Body: {
        if (body_.empty() && input.size() >= remaining_) {
          // The whole body is at hand: no copy.
          const auto body = input.substr(0, remaining_);
          input.remove_prefix(remaining_);
          stage_ = Stage::Done;
          return Frame{header_, body};
        }
        const auto take = std::min<std::size_t>(remaining_ - body_.size(), input.size());
        body_.append(input.substr(0, take));
        input.remove_prefix(take);
        if (body_.size() == remaining_) {
          stage_ = Stage::Done;
          return Frame{header_, body_};
        }
        break;
      }
      case Stage::Done:
        break;  // not reached: Done is left at the top
    }
  }
  return std::nullopt;
}

}  // namespace mqtt
