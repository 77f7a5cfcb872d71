#include "mqtt/protocol/packet.hpp"

#include <utility>

namespace mqtt {

namespace {

// Each CONNACK return code of MQTT 3.1.1 with the MQTT 5 reason code it
// stands for.
constexpr std::pair<ConnectReturnCode, ReasonCode> kReturnCodeReasons[] = {
    {ConnectReturnCode::Accepted, ReasonCode::Success},
    {ConnectReturnCode::UnacceptableProtocolVersion, ReasonCode::UnsupportedProtocolVersion},
    {ConnectReturnCode::IdentifierRejected, ReasonCode::ClientIdentifierNotValid},
    {ConnectReturnCode::ServerUnavailable, ReasonCode::ServerUnavailable},
    {ConnectReturnCode::BadUserNameOrPassword, ReasonCode::BadUserNameOrPassword},
    {ConnectReturnCode::NotAuthorized, ReasonCode::NotAuthorized},
};

// MQTT 5 refusals that MQTT 3.1.1 has no return code for, with the one that
// comes nearest.
constexpr std::pair<ReasonCode, ConnectReturnCode> kNearestReturnCodes[] = {
    {ReasonCode::BadAuthenticationMethod, ConnectReturnCode::BadUserNameOrPassword},
    {ReasonCode::Banned, ConnectReturnCode::NotAuthorized},
};

}  // namespace

ConnectReturnCode connectReturnCodeFor(ReasonCode reason) {
  for (const auto& [code, its] : kReturnCodeReasons)
    if (its == reason) return code;
  for (const auto& [near, code] : kNearestReturnCodes)
    if (near == reason) return code;
  return ConnectReturnCode::ServerUnavailable;
}

ReasonCode reasonCodeFor(ConnectReturnCode code) {
  for (const auto& [its, reason] : kReturnCodeReasons)
    if (its == code) return reason;
  return ReasonCode::UnspecifiedError;
}

std::string_view packetTypeName(PacketType type) {
  switch (type) {
    case PacketType::Connect: return "CONNECT";
    case PacketType::Connack: return "CONNACK";
    case PacketType::Publish: return "PUBLISH";
    case PacketType::Puback: return "PUBACK";
    case PacketType::Pubrec: return "PUBREC";
    case PacketType::Pubrel: return "PUBREL";
    case PacketType::Pubcomp: return "PUBCOMP";
    case PacketType::Subscribe: return "SUBSCRIBE";
    case PacketType::Suback: return "SUBACK";
    case PacketType::Unsubscribe: return "UNSUBSCRIBE";
    case PacketType::Unsuback: return "UNSUBACK";
    case PacketType::Pingreq: return "PINGREQ";
    case PacketType::Pingresp: return "PINGRESP";
    case PacketType::Disconnect: return "DISCONNECT";
    case PacketType::Auth: return "AUTH";
  }
  return "UNKNOWN";
}

}  // namespace mqtt
