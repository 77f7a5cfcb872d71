#include "mqtt/protocol/packet.hpp"

namespace mqtt {

ConnectReturnCode connectReturnCodeFor(ReasonCode reason) {
  switch (reason) {
    case ReasonCode::Success:
      return ConnectReturnCode::Accepted;
    case ReasonCode::UnsupportedProtocolVersion:
      return ConnectReturnCode::UnacceptableProtocolVersion;
    case ReasonCode::ClientIdentifierNotValid:
      return ConnectReturnCode::IdentifierRejected;
    case ReasonCode::BadUserNameOrPassword:
    case ReasonCode::BadAuthenticationMethod:
      return ConnectReturnCode::BadUserNameOrPassword;
    case ReasonCode::NotAuthorized:
    case ReasonCode::Banned:
      return ConnectReturnCode::NotAuthorized;
    default:
      return ConnectReturnCode::ServerUnavailable;
  }
}

ReasonCode reasonCodeFor(ConnectReturnCode code) {
  switch (code) {
    case ConnectReturnCode::Accepted:
      return ReasonCode::Success;
    case ConnectReturnCode::UnacceptableProtocolVersion:
      return ReasonCode::UnsupportedProtocolVersion;
    case ConnectReturnCode::IdentifierRejected:
      return ReasonCode::ClientIdentifierNotValid;
    case ConnectReturnCode::ServerUnavailable:
      return ReasonCode::ServerUnavailable;
    case ConnectReturnCode::BadUserNameOrPassword:
      return ReasonCode::BadUserNameOrPassword;
    case ConnectReturnCode::NotAuthorized:
      return ReasonCode::NotAuthorized;
  }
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
