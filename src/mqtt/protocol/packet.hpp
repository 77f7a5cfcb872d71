#pragma once

// The MQTT control packets as values: what the codec decodes from the wire and
// encodes onto it, and what the broker passes around. One struct per packet
// type; `Packet` holds any of them.
//
// Every struct models the richest version (MQTT 5). For MQTT 3.1 and 3.1.1 the
// codec ignores what those versions cannot carry (properties, most reason
// codes) and fills in the defaults when decoding.
//
// Text fields hold UTF-8 bytes exactly as received; binary fields (password,
// payloads, correlation and authentication data) hold arbitrary bytes in a
// std::string.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mqtt {

// The protocol level byte of CONNECT.
enum class ProtocolVersion : std::uint8_t {
  V31 = 3,   // MQTT 3.1, protocol name "MQIsdp"
  V311 = 4,  // MQTT 3.1.1, protocol name "MQTT"
  V5 = 5,    // MQTT 5.0, protocol name "MQTT"
};

enum class PacketType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
  Auth = 15,  // MQTT 5 only
};

enum class QoS : std::uint8_t {
  AtMostOnce = 0,
  AtLeastOnce = 1,
  ExactlyOnce = 2,
};

// MQTT 5 reason codes. Several names share a value in the MQTT standard
// (0x00 is Success, Normal disconnection and Granted QoS 0); the enum keeps
// one enumerator per value and names the aliases below it.
enum class ReasonCode : std::uint8_t {
  Success = 0x00,
  GrantedQoS1 = 0x01,
  GrantedQoS2 = 0x02,
  DisconnectWithWillMessage = 0x04,
  NoMatchingSubscribers = 0x10,
  NoSubscriptionExisted = 0x11,
  ContinueAuthentication = 0x18,
  ReAuthenticate = 0x19,
  UnspecifiedError = 0x80,
  MalformedPacket = 0x81,
  ProtocolError = 0x82,
  ImplementationSpecificError = 0x83,
  UnsupportedProtocolVersion = 0x84,
  ClientIdentifierNotValid = 0x85,
  BadUserNameOrPassword = 0x86,
  NotAuthorized = 0x87,
  ServerUnavailable = 0x88,
  ServerBusy = 0x89,
  Banned = 0x8A,
  ServerShuttingDown = 0x8B,
  BadAuthenticationMethod = 0x8C,
  KeepAliveTimeout = 0x8D,
  SessionTakenOver = 0x8E,
  TopicFilterInvalid = 0x8F,
  TopicNameInvalid = 0x90,
  PacketIdentifierInUse = 0x91,
  PacketIdentifierNotFound = 0x92,
  ReceiveMaximumExceeded = 0x93,
  TopicAliasInvalid = 0x94,
  PacketTooLarge = 0x95,
  MessageRateTooHigh = 0x96,
  QuotaExceeded = 0x97,
  AdministrativeAction = 0x98,
  PayloadFormatInvalid = 0x99,
  RetainNotSupported = 0x9A,
  QoSNotSupported = 0x9B,
  UseAnotherServer = 0x9C,
  ServerMoved = 0x9D,
  SharedSubscriptionsNotSupported = 0x9E,
  ConnectionRateExceeded = 0x9F,
  MaximumConnectTime = 0xA0,
  SubscriptionIdentifiersNotSupported = 0xA1,
  WildcardSubscriptionsNotSupported = 0xA2,

  NormalDisconnection = Success,
  GrantedQoS0 = Success,
};

// The CONNACK return codes of MQTT 3.1 and 3.1.1.
enum class ConnectReturnCode : std::uint8_t {
  Accepted = 0x00,
  UnacceptableProtocolVersion = 0x01,
  IdentifierRejected = 0x02,
  ServerUnavailable = 0x03,
  BadUserNameOrPassword = 0x04,
  NotAuthorized = 0x05,
};

// The 3.1.1 return code that says what `reason` says. Refusals without an
// equivalent become ServerUnavailable, the 3.1.1 catch-all for "not now".
ConnectReturnCode connectReturnCodeFor(ReasonCode reason);
// And back: the MQTT 5 reason code for a 3.1.1 return code (unknown values
// become UnspecifiedError).
ReasonCode reasonCodeFor(ConnectReturnCode code);

// Whether a reason code reports a failure (0x80 and above).
constexpr bool isFailure(ReasonCode reason) { return static_cast<std::uint8_t>(reason) >= 0x80; }

// A user property: a name/value pair of UTF-8 strings; order and duplicates
// are significant and kept.
using UserProperty = std::pair<std::string, std::string>;

// The MQTT 5 properties. One struct serves every packet type; the codec only
// accepts and writes the properties that the MQTT standard allows on the
// packet at hand and rejects any other as a malformed packet.
struct Properties {
  std::optional<std::uint8_t> payloadFormatIndicator;         // 0x01
  std::optional<std::uint32_t> messageExpiryInterval;         // 0x02, seconds
  std::optional<std::string> contentType;                     // 0x03
  std::optional<std::string> responseTopic;                   // 0x08
  std::optional<std::string> correlationData;                 // 0x09, binary
  std::vector<std::uint32_t> subscriptionIdentifiers;         // 0x0B, several on a delivered PUBLISH
  std::optional<std::uint32_t> sessionExpiryInterval;         // 0x11, seconds
  std::optional<std::string> assignedClientIdentifier;        // 0x12
  std::optional<std::uint16_t> serverKeepAlive;               // 0x13, seconds
  std::optional<std::string> authenticationMethod;            // 0x15
  std::optional<std::string> authenticationData;              // 0x16, binary
  std::optional<std::uint8_t> requestProblemInformation;      // 0x17
  std::optional<std::uint32_t> willDelayInterval;             // 0x18, seconds
  std::optional<std::uint8_t> requestResponseInformation;     // 0x19
  std::optional<std::string> responseInformation;             // 0x1A
  std::optional<std::string> serverReference;                 // 0x1C
  std::optional<std::string> reasonString;                    // 0x1F
  std::optional<std::uint16_t> receiveMaximum;                // 0x21
  std::optional<std::uint16_t> topicAliasMaximum;             // 0x22
  std::optional<std::uint16_t> topicAlias;                    // 0x23
  std::optional<std::uint8_t> maximumQoS;                     // 0x24
  std::optional<std::uint8_t> retainAvailable;                // 0x25
  std::vector<UserProperty> userProperties;                   // 0x26
  std::optional<std::uint32_t> maximumPacketSize;             // 0x27
  std::optional<std::uint8_t> wildcardSubscriptionAvailable;  // 0x28
  std::optional<std::uint8_t> subscriptionIdentifierAvailable;  // 0x29
  std::optional<std::uint8_t> sharedSubscriptionAvailable;    // 0x2A

  bool operator==(const Properties&) const = default;
};

// An application message's payload. A published message is delivered to many
// subscribers, retained and queued for offline sessions; all of them share one
// immutable buffer, so copying a Publish copies a pointer, not the payload.
// Compares by content.
class Payload {
 public:
  Payload() = default;
  explicit Payload(std::string bytes)
      : data_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
  explicit Payload(std::string_view bytes) : Payload(std::string(bytes)) {}
  explicit Payload(const char* bytes) : Payload(std::string(bytes)) {}

  std::string_view view() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }

  friend bool operator==(const Payload& a, const Payload& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> data_;  // null for the empty payload
};

// The will message of a CONNECT.
struct Will {
  std::string topic;
  Payload payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  Properties properties;  // will properties (MQTT 5)

  bool operator==(const Will&) const = default;
};

struct Connect {
  ProtocolVersion version = ProtocolVersion::V311;
  bool cleanStart = true;  // "clean session" before MQTT 5
  std::uint16_t keepAlive = 0;  // seconds, 0 = none
  std::string clientID;  // may be empty: the broker assigns one where allowed
  std::optional<Will> will;
  std::optional<std::string> username;  // UTF-8 as sent
  std::optional<std::string> password;  // binary
  Properties properties;

  bool operator==(const Connect&) const = default;
};

struct Connack {
  bool sessionPresent = false;
  // For 3.1/3.1.1 the codec translates to and from ConnectReturnCode.
  ReasonCode reason = ReasonCode::Success;
  Properties properties;

  bool operator==(const Connack&) const = default;
};

struct Publish {
  std::string topic;  // empty only with a topic alias (MQTT 5)
  Payload payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  bool dup = false;
  std::uint16_t packetID = 0;  // 0 for QoS 0, 1..65535 otherwise
  Properties properties;

  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP share their layout; the type parameter
// only keeps them apart in the variant.
template <PacketType Type>
struct PublishResponse {
  static constexpr PacketType kType = Type;
  std::uint16_t packetID = 0;
  ReasonCode reason = ReasonCode::Success;  // MQTT 5 only
  Properties properties;

  bool operator==(const PublishResponse&) const = default;
};
using Puback = PublishResponse<PacketType::Puback>;
using Pubrec = PublishResponse<PacketType::Pubrec>;
using Pubrel = PublishResponse<PacketType::Pubrel>;
using Pubcomp = PublishResponse<PacketType::Pubcomp>;

// What to do with retained messages when a subscription is made (MQTT 5).
enum class RetainHandling : std::uint8_t {
  SendOnSubscribe = 0,
  SendOnNewSubscribe = 1,  // only if the subscription did not exist before
  DoNotSend = 2,
};

struct SubscribeOptions {
  QoS qos = QoS::AtMostOnce;  // the maximum QoS the subscriber accepts
  bool noLocal = false;            // MQTT 5
  bool retainAsPublished = false;  // MQTT 5
  RetainHandling retainHandling = RetainHandling::SendOnSubscribe;  // MQTT 5

  bool operator==(const SubscribeOptions&) const = default;
};

struct SubscribeEntry {
  std::string filter;  // as sent, including a "$share/<group>/" prefix
  SubscribeOptions options;

  bool operator==(const SubscribeEntry&) const = default;
};

struct Subscribe {
  std::uint16_t packetID = 0;
  std::vector<SubscribeEntry> entries;  // at least one
  Properties properties;  // at most one subscription identifier

  bool operator==(const Subscribe&) const = default;
};

struct Suback {
  std::uint16_t packetID = 0;
  // One per entry of the SUBSCRIBE: GrantedQoS0..2 or a failure. For 3.1.1
  // every failure is written as 0x80.
  std::vector<ReasonCode> reasons;
  Properties properties;

  bool operator==(const Suback&) const = default;
};

struct Unsubscribe {
  std::uint16_t packetID = 0;
  std::vector<std::string> filters;  // at least one
  Properties properties;

  bool operator==(const Unsubscribe&) const = default;
};

struct Unsuback {
  std::uint16_t packetID = 0;
  std::vector<ReasonCode> reasons;  // MQTT 5 only: one per filter
  Properties properties;

  bool operator==(const Unsuback&) const = default;
};

struct Pingreq {
  bool operator==(const Pingreq&) const = default;
};

struct Pingresp {
  bool operator==(const Pingresp&) const = default;
};

struct Disconnect {
  ReasonCode reason = ReasonCode::NormalDisconnection;  // MQTT 5 only
  Properties properties;

  bool operator==(const Disconnect&) const = default;
};

// MQTT 5 only.
struct Auth {
  ReasonCode reason = ReasonCode::Success;
  Properties properties;

  bool operator==(const Auth&) const = default;
};

// The alternatives are in the order of the packet type values, so that
// index() + 1 is the packet type.
using Packet = std::variant<Connect, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp, Subscribe,
                            Suback, Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect, Auth>;

inline PacketType packetType(const Packet& packet) {
  return static_cast<PacketType>(packet.index() + 1);
}

// Whether a packet of this type may be sent by a client to a server. A server
// receiving any other type (CONNACK, SUBACK, ...) treats it as a protocol error.
constexpr bool sentByClient(PacketType type) {
  switch (type) {
    case PacketType::Connect:
    case PacketType::Publish:
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubrel:
    case PacketType::Pubcomp:
    case PacketType::Subscribe:
    case PacketType::Unsubscribe:
    case PacketType::Pingreq:
    case PacketType::Disconnect:
    case PacketType::Auth:
      return true;
    default:
      return false;
  }
}

// The packet type's name as the MQTT standard writes it ("CONNECT", ...), for
// log lines.
std::string_view packetTypeName(PacketType type);

}  // namespace mqtt
