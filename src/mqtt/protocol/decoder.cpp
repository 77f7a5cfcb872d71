// decode(): one frame into a Packet, strictly as the MQTT standard of the
// connection's version requires. Everything the peer sent is checked here, so
// the broker above works with well-formed packets only.

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "mqtt/protocol/packet_codec.hpp"
#include "mqtt/protocol/property_codec.hpp"
#include "mqtt/protocol/topic.hpp"
#include "mqtt/protocol/wire.hpp"

namespace mqtt {

namespace {

constexpr std::string_view kProtocolNameV31 = "MQIsdp";
constexpr std::string_view kProtocolName = "MQTT";

constexpr std::uint8_t kPubrelSubscribeUnsubscribeFlags = 0x02;  // [MQTT-3.6.1-1] [MQTT-3.8.1-1] [MQTT-3.10.1-1]

// CONNECT flags
constexpr std::uint8_t kReservedConnectFlag = 0x01;
constexpr std::uint8_t kCleanStartFlag = 0x02;
constexpr std::uint8_t kWillFlag = 0x04;
constexpr std::uint8_t kWillQoSShift = 3;
constexpr std::uint8_t kWillRetainFlag = 0x20;
constexpr std::uint8_t kPasswordFlag = 0x40;
constexpr std::uint8_t kUserNameFlag = 0x80;

// PUBLISH fixed header flags
constexpr std::uint8_t kRetainFlag = 0x01;
constexpr std::uint8_t kQoSShift = 1;
constexpr std::uint8_t kDupFlag = 0x08;

// Subscription options
constexpr std::uint8_t kQoSMask = 0x03;
constexpr std::uint8_t kNoLocalFlag = 0x04;
constexpr std::uint8_t kRetainAsPublishedFlag = 0x08;
constexpr std::uint8_t kRetainHandlingShift = 4;
constexpr std::uint8_t kReservedOptionBitsV5 = 0xC0;
constexpr std::uint8_t kReservedOptionBitsV311 = 0xFC;

constexpr std::uint8_t kSessionPresentFlag = 0x01;

using enum ReasonCode;

bool isOneOf(ReasonCode reason, std::initializer_list<ReasonCode> allowed) {
  return std::ranges::find(allowed, reason) != allowed.end();
}

bool isValidPublishResponseReason(PacketType type, ReasonCode r) {
  if (type == PacketType::Pubrel || type == PacketType::Pubcomp)
    return isOneOf(r, {Success, PacketIdentifierNotFound});
  return isOneOf(r, {Success, NoMatchingSubscribers, UnspecifiedError, ImplementationSpecificError,
                     NotAuthorized, TopicNameInvalid, PacketIdentifierInUse, QuotaExceeded,
                     PayloadFormatInvalid});
}

bool isValidSubackReason(ReasonCode r, ProtocolVersion version) {
  if (version != ProtocolVersion::V5) return isOneOf(r, {GrantedQoS0, GrantedQoS1, GrantedQoS2, UnspecifiedError});
  return isOneOf(r, {GrantedQoS0, GrantedQoS1, GrantedQoS2, UnspecifiedError, ImplementationSpecificError,
                     NotAuthorized, TopicFilterInvalid, PacketIdentifierInUse, QuotaExceeded,
                     SharedSubscriptionsNotSupported, SubscriptionIdentifiersNotSupported,
                     WildcardSubscriptionsNotSupported});
}

bool isValidUnsubackReason(ReasonCode r) {
  return isOneOf(r, {Success, NoSubscriptionExisted, UnspecifiedError, ImplementationSpecificError,
                     NotAuthorized, TopicFilterInvalid, PacketIdentifierInUse});
}

bool isValidConnackReason(ReasonCode r) {
  return r == Success ||
         isOneOf(r, {UnspecifiedError, MalformedPacket, ProtocolError, ImplementationSpecificError,
                     UnsupportedProtocolVersion, ClientIdentifierNotValid, BadUserNameOrPassword,
                     NotAuthorized, ServerUnavailable, ServerBusy, Banned, BadAuthenticationMethod,
                     TopicNameInvalid, PacketTooLarge, QuotaExceeded, PayloadFormatInvalid,
                     RetainNotSupported, QoSNotSupported, UseAnotherServer, ServerMoved,
                     ConnectionRateExceeded});
}

bool isValidDisconnectReason(ReasonCode r) {
  return isOneOf(r, {NormalDisconnection, DisconnectWithWillMessage, UnspecifiedError, MalformedPacket,
                     ProtocolError, ImplementationSpecificError, NotAuthorized, ServerBusy,
                     ServerShuttingDown, KeepAliveTimeout, SessionTakenOver, TopicFilterInvalid,
                     TopicNameInvalid, ReceiveMaximumExceeded, TopicAliasInvalid, PacketTooLarge,
                     MessageRateTooHigh, QuotaExceeded, AdministrativeAction, PayloadFormatInvalid,
                     RetainNotSupported, QoSNotSupported, UseAnotherServer, ServerMoved,
                     SharedSubscriptionsNotSupported, ConnectionRateExceeded, MaximumConnectTime,
                     SubscriptionIdentifiersNotSupported, WildcardSubscriptionsNotSupported});
}

class Decoder {
 public:
  Decoder(const Frame& frame, ProtocolVersion version)
      : frame_(frame),
        version_(version),
        reply_(version == ProtocolVersion::V5 ? ErrorReply::Disconnect : ErrorReply::None),
        in_(frame.body) {}

  DecodeResult run() {
    switch (frame_.type()) {
      case PacketType::Connect: return connect();
      case PacketType::Connack: return connack();
      case PacketType::Publish: return publish();
      case PacketType::Puback: return publishResponse<Puback>();
      case PacketType::Pubrec: return publishResponse<Pubrec>();
      case PacketType::Pubrel: return publishResponse<Pubrel>();
      case PacketType::Pubcomp: return publishResponse<Pubcomp>();
      case PacketType::Subscribe: return subscribe();
      case PacketType::Suback: return suback();
      case PacketType::Unsubscribe: return unsubscribe();
      case PacketType::Unsuback: return unsuback();
      case PacketType::Pingreq: return empty<Pingreq>();
      case PacketType::Pingresp: return empty<Pingresp>();
      case PacketType::Disconnect: return disconnect();
      case PacketType::Auth: return auth();
    }
    return fail(MalformedPacket, "reservierter Pakettyp 0");
  }

 private:
  std::unexpected<DecodeError> fail(ReasonCode reason, std::string message) const {
    return std::unexpected(DecodeError{reason, reply_, version_,
                                       fmt::format("{}: {}", packetTypeName(frame_.type()), message)});
  }
  std::unexpected<DecodeError> malformed(std::string message) const {
    return fail(MalformedPacket, std::move(message));
  }

  bool isV5() const { return version_ == ProtocolVersion::V5; }

  std::unexpected<DecodeError> tooManyFilters() const {
    return fail(ImplementationSpecificError, fmt::format("mehr als {} Topic-Filter", kMaxTopicFiltersPerPacket));
  }

  // Fixed header flags that the MQTT standard reserves [MQTT-2.2.2-1] [MQTT-2.2.2-2].
  std::expected<void, DecodeError> expectFlags(std::uint8_t expected) const {
    if (frame_.flags() != expected)
      return malformed(fmt::format("reservierte Bits im festen Header gesetzt (0x{:X})", frame_.flags()));
    return {};
  }

  std::expected<void, DecodeError> expectEnd() const {
    if (!in_.empty()) return malformed(fmt::format("{} überzählige Bytes am Ende", in_.remaining()));
    return {};
  }

  std::expected<std::string, DecodeError> text(std::string_view what) {
    const auto raw = in_.lengthPrefixed();
    if (!raw) return malformed(fmt::format("{} unvollständig", what));
    if (!wire::isValidMQTTString(*raw)) return malformed(fmt::format("{} ist kein gültiges UTF-8", what));
    return std::string(*raw);
  }

  std::expected<std::string, DecodeError> binary(std::string_view what) {
    const auto raw = in_.lengthPrefixed();
    if (!raw) return malformed(fmt::format("{} unvollständig", what));
    return std::string(*raw);
  }

  std::expected<std::uint16_t, DecodeError> packetID() {
    const auto id = in_.twoByteInteger();
    if (!id) return malformed("Paketkennung fehlt");
    // [MQTT-2.2.1-3] (3.1.1: [MQTT-2.3.1-1]): packets that need an identifier never use 0.
    if (*id == 0) return fail(ProtocolError, "Paketkennung 0");
    return *id;
  }

  std::expected<Properties, DecodeError> properties(PropertyContext context) {
    if (!isV5()) return Properties{};
    auto props = readProperties(in_, context);
    if (!props) return fail(props.error().reason, std::move(props.error().message));
    return std::move(*props);
  }

  // What SUBSCRIBE, SUBACK and UNSUBSCRIBE begin with: the fixed header's
  // flags, the packet identifier and the properties.
  template <class Packet>
  std::expected<Packet, DecodeError> idAndProperties(std::uint8_t flags, PropertyContext context) {
    if (auto check = expectFlags(flags); !check) return std::unexpected(std::move(check.error()));
    Packet packet;
    auto id = packetID();
    if (!id) return std::unexpected(std::move(id.error()));
    packet.packetID = *id;
    auto props = properties(context);
    if (!props) return std::unexpected(std::move(props.error()));
    packet.properties = std::move(*props);
    return packet;
  }

  // The reason codes up to the end of the packet: at least one, each one
  // that `valid` admits.
  template <class Valid>
  std::expected<std::vector<ReasonCode>, DecodeError> reasonCodes(Valid valid) {
    std::vector<ReasonCode> reasons;
    for (const char c : in_.rest()) {
      const auto reason = static_cast<ReasonCode>(static_cast<std::uint8_t>(c));
      if (!valid(reason)) return fail(ProtocolError, "ungültiger Reason Code");
      reasons.push_back(reason);
    }
    if (reasons.empty()) return malformed("keine Reason Codes");
    return reasons;
  }

  // The end of MQTT 5's PUBACK to PUBCOMP, DISCONNECT and AUTH: a reason
  // code that `valid` admits, then the properties, then nothing. Both may be
  // left out where they would hold their defaults; before MQTT 5 the packet
  // ends here.
  template <class Packet, class Valid>
  std::expected<void, DecodeError> reasonAndProperties(Packet& packet, Valid valid, PropertyContext context) {
    if (isV5() && !in_.empty()) {
      auto reason = reasonCode();
      if (!reason) return std::unexpected(std::move(reason.error()));
      if (!valid(*reason)) return fail(ProtocolError, "ungültiger Reason Code");
      packet.reason = *reason;
      if (!in_.empty()) {
        auto props = properties(context);
        if (!props) return std::unexpected(std::move(props.error()));
        packet.properties = std::move(*props);
      }
    }
    return expectEnd();
  }

  std::expected<ReasonCode, DecodeError> reasonCode() {
    const auto b = in_.byte();
    if (!b) return malformed("Reason Code fehlt");
    return static_cast<ReasonCode>(*b);
  }

  DecodeResult connect();
  DecodeResult connectBody(Connect& packet);
  DecodeResult connack();
  DecodeResult publish();
  template <class Response>
  DecodeResult publishResponse();
  DecodeResult subscribe();
  DecodeResult suback();
  DecodeResult unsubscribe();
  DecodeResult unsuback();
  template <class Empty>
  DecodeResult empty();
  DecodeResult disconnect();
  DecodeResult auth();

  Frame frame_;
  ProtocolVersion version_;
  ErrorReply reply_;
  wire::Reader in_;
};

#define ROVELOG_TRY(var, expr)                                      \
  auto var##Result = (expr);                                        \
  if (!var##Result) return std::unexpected(std::move(var##Result.error())); \
  auto var = std::move(*var##Result)

#define ROVELOG_CHECK(expr)                                         \
  if (auto check = (expr); !check) return std::unexpected(std::move(check.error()))

DecodeResult Decoder::connect() {
  // Until the protocol level is known, errors are answered in the 3.1.1 way:
  // by closing the connection without a CONNACK.
  reply_ = ErrorReply::None;
  version_ = ProtocolVersion::V311;
  ROVELOG_CHECK(expectFlags(0));
  const auto name = in_.lengthPrefixed();
  if (!name) return malformed("Protokollname fehlt");
  if (*name != kProtocolName && *name != kProtocolNameV31)
    return fail(UnsupportedProtocolVersion, "unbekannter Protokollname");
  const auto level = in_.byte();
  if (!level) return malformed("Protokollversion fehlt");
  const bool known = (*name == kProtocolNameV31 && *level == static_cast<std::uint8_t>(ProtocolVersion::V31)) ||
                     (*name == kProtocolName && (*level == static_cast<std::uint8_t>(ProtocolVersion::V311) ||
                                                 *level == static_cast<std::uint8_t>(ProtocolVersion::V5)));
  if (!known) {
    // [MQTT-3.1.2-2]: refuse with return code 0x01 and close. A client of a
    // newer version understands the 3.1.1 CONNACK as well.
    reply_ = ErrorReply::Connack;
    return fail(UnsupportedProtocolVersion, fmt::format("Protokollversion {} nicht unterstützt", *level));
  }
  Connect packet;
  packet.version = static_cast<ProtocolVersion>(*level);
  version_ = packet.version;
  // MQTT 5 allows a CONNACK with the reason for every refusal [MQTT-3.2.2-8];
  // older versions only for the return codes they define.
  if (isV5()) reply_ = ErrorReply::Connack;
  return connectBody(packet);
}

DecodeResult Decoder::connectBody(Connect& packet) {
  const auto flags = in_.byte();
  if (!flags) return malformed("Connect Flags fehlen");
  if (*flags & kReservedConnectFlag) return malformed("reserviertes Connect-Flag gesetzt");  // [MQTT-3.1.2-3]
  packet.cleanStart = (*flags & kCleanStartFlag) != 0;
  const bool hasWill = (*flags & kWillFlag) != 0;
  const auto willQoS = static_cast<std::uint8_t>((*flags >> kWillQoSShift) & kQoSMask);
  const bool willRetain = (*flags & kWillRetainFlag) != 0;
  const bool hasUserName = (*flags & kUserNameFlag) != 0;
  const bool hasPassword = (*flags & kPasswordFlag) != 0;
  if (!hasWill && (willQoS != 0 || willRetain))  // [MQTT-3.1.2-11] [MQTT-3.1.2-13] [MQTT-3.1.2-15]
    return malformed("Will-QoS oder Will-Retain ohne Will");
  if (willQoS > 2) return malformed("Will-QoS 3");  // [MQTT-3.1.2-14]
  if (!isV5() && hasPassword && !hasUserName)  // [MQTT-3.1.2-22]
    return malformed("Passwort ohne Benutzername");
  const auto keepAlive = in_.twoByteInteger();
  if (!keepAlive) return malformed("Keep Alive fehlt");
  packet.keepAlive = *keepAlive;
  ROVELOG_TRY(props, properties(PropertyContext::Connect));
  packet.properties = std::move(props);
  ROVELOG_TRY(clientID, text("Client-ID"));
  packet.clientID = std::move(clientID);
  if (hasWill) {
    Will will;
    will.qos = static_cast<QoS>(willQoS);
    will.retain = willRetain;
    ROVELOG_TRY(willProps, properties(PropertyContext::Will));
    will.properties = std::move(willProps);
    if (will.properties.responseTopic && !isValidTopicName(*will.properties.responseTopic))
      return fail(ProtocolError, "ungültiges Antwort-Topic im Will");
    ROVELOG_TRY(topic, text("Will-Topic"));
    if (!isValidTopicName(topic)) return fail(TopicNameInvalid, "ungültiges Will-Topic");
    will.topic = std::move(topic);
    ROVELOG_TRY(payload, binary("Will-Nachricht"));
    will.payload = Payload(std::move(payload));
    packet.will = std::move(will);
  }
  if (hasUserName) {
    ROVELOG_TRY(username, text("Benutzername"));
    packet.username = std::move(username);
  }
  if (hasPassword) {
    ROVELOG_TRY(password, binary("Passwort"));
    packet.password = std::move(password);
  }
  ROVELOG_CHECK(expectEnd());
  if (packet.clientID.empty()) {
    // MQTT 3.1 requires an identifier; 3.1.1 allows none only for a clean
    // session [MQTT-3.1.3-8]. Both are answered with return code 0x02.
    if (version_ == ProtocolVersion::V31 || (version_ == ProtocolVersion::V311 && !packet.cleanStart)) {
      reply_ = ErrorReply::Connack;
      return fail(ClientIdentifierNotValid, "leere Client-ID nicht erlaubt");
    }
  }
  return std::move(packet);
}

DecodeResult Decoder::connack() {
  ROVELOG_CHECK(expectFlags(0));
  Connack packet;
  const auto flags = in_.byte();
  if (!flags) return malformed("Connect Acknowledge Flags fehlen");
  // MQTT 3.1 reserves the whole byte and gives it no meaning.
  if (version_ != ProtocolVersion::V31) {
    if (*flags & ~kSessionPresentFlag) return malformed("reservierte Bits der Acknowledge Flags gesetzt");
    packet.sessionPresent = (*flags & kSessionPresentFlag) != 0;
  }
  const auto code = in_.byte();
  if (!code) return malformed("Return Code fehlt");
  if (isV5()) {
    packet.reason = static_cast<ReasonCode>(*code);
    if (!isValidConnackReason(packet.reason)) return fail(ProtocolError, "ungültiger Reason Code");
    ROVELOG_TRY(props, properties(PropertyContext::Connack));
    packet.properties = std::move(props);
  } else {
    if (*code > static_cast<std::uint8_t>(ConnectReturnCode::NotAuthorized))
      return malformed("ungültiger Return Code");
    packet.reason = reasonCodeFor(static_cast<ConnectReturnCode>(*code));
  }
  if (packet.sessionPresent && packet.reason != Success)  // [MQTT-3.2.2-4] [MQTT-3.2.2-6]
    return fail(ProtocolError, "Session Present bei Ablehnung");
  ROVELOG_CHECK(expectEnd());
  return packet;
}

DecodeResult Decoder::publish() {
  Publish packet;
  const auto qos = static_cast<std::uint8_t>((frame_.flags() >> kQoSShift) & kQoSMask);
  if (qos > 2) return malformed("QoS 3");  // [MQTT-3.3.1-4]
  packet.qos = static_cast<QoS>(qos);
  packet.dup = (frame_.flags() & kDupFlag) != 0;
  packet.retain = (frame_.flags() & kRetainFlag) != 0;
  if (packet.dup && packet.qos == QoS::AtMostOnce) return malformed("DUP bei QoS 0");  // [MQTT-3.3.1-2]
  ROVELOG_TRY(topic, text("Topic"));
  packet.topic = std::move(topic);
  if (packet.qos != QoS::AtMostOnce) {
    ROVELOG_TRY(id, packetID());
    packet.packetID = id;
  }
  ROVELOG_TRY(props, properties(PropertyContext::Publish));
  packet.properties = std::move(props);
  packet.payload = Payload(in_.rest());
  if (packet.topic.empty()) {
    // An empty topic name stands for the topic alias's topic (MQTT 5 only).
    if (!packet.properties.topicAlias)
      return fail(isV5() ? ProtocolError : TopicNameInvalid, "leeres Topic ohne Topic Alias");
  } else if (!isValidTopicName(packet.topic)) {
    return fail(TopicNameInvalid, "Topic mit Wildcard");  // [MQTT-3.3.2-2]
  }
  if (packet.properties.responseTopic && !isValidTopicName(*packet.properties.responseTopic))
    return fail(ProtocolError, "ungültiges Antwort-Topic");  // a topic name, no wildcards [MQTT-3.3.2-14]
  return packet;
}

template <class Response>
DecodeResult Decoder::publishResponse() {
  constexpr PacketType type = Response::kType;
  ROVELOG_CHECK(expectFlags(type == PacketType::Pubrel ? kPubrelSubscribeUnsubscribeFlags : 0));
  Response packet;
  ROVELOG_TRY(id, packetID());
  packet.packetID = id;
  ROVELOG_CHECK(reasonAndProperties(
      packet, [](ReasonCode r) { return isValidPublishResponseReason(type, r); }, PropertyContext::PublishResponse));
  return packet;
}

DecodeResult Decoder::subscribe() {
  ROVELOG_TRY(packet, idAndProperties<Subscribe>(kPubrelSubscribeUnsubscribeFlags, PropertyContext::Subscribe));
  while (!in_.empty()) {
    if (packet.entries.size() == kMaxTopicFiltersPerPacket) return tooManyFilters();
    SubscribeEntry entry;
    ROVELOG_TRY(filter, text("Topic-Filter"));
    entry.filter = std::move(filter);
    const auto options = in_.byte();
    if (!options) return malformed("Subscription Options fehlen");
    const auto reserved = isV5() ? kReservedOptionBitsV5 : kReservedOptionBitsV311;
    if (*options & reserved) return malformed("reservierte Bits der Subscription Options gesetzt");  // [MQTT-3.8.3-5]
    if ((*options & kQoSMask) > 2) return malformed("QoS 3");
    entry.options.qos = static_cast<QoS>(*options & kQoSMask);
    if (isV5()) {
      entry.options.noLocal = (*options & kNoLocalFlag) != 0;
      entry.options.retainAsPublished = (*options & kRetainAsPublishedFlag) != 0;
      const auto handling = static_cast<std::uint8_t>(*options >> kRetainHandlingShift) & kQoSMask;
      if (handling > 2) return fail(ProtocolError, "Retain Handling 3");
      entry.options.retainHandling = static_cast<RetainHandling>(handling);
      // [MQTT-3.8.3-4]: No Local on a shared subscription is a protocol error.
      if (entry.options.noLocal && entry.filter.starts_with(kSharedSubscriptionPrefix))
        return fail(ProtocolError, "No Local bei Shared Subscription");
    }
    packet.entries.push_back(std::move(entry));
  }
  // [MQTT-3.8.3-2] (3.1.1: [MQTT-3.8.3-3]): at least one filter.
  if (packet.entries.empty()) return fail(isV5() ? ProtocolError : MalformedPacket, "keine Topic-Filter");
  return packet;
}

DecodeResult Decoder::suback() {
  ROVELOG_TRY(packet, idAndProperties<Suback>(0, PropertyContext::Suback));
  ROVELOG_TRY(reasons, reasonCodes([this](ReasonCode r) { return isValidSubackReason(r, version_); }));
  packet.reasons = std::move(reasons);
  return packet;
}

DecodeResult Decoder::unsubscribe() {
  ROVELOG_TRY(packet, idAndProperties<Unsubscribe>(kPubrelSubscribeUnsubscribeFlags, PropertyContext::Unsubscribe));
  while (!in_.empty()) {
    if (packet.filters.size() == kMaxTopicFiltersPerPacket) return tooManyFilters();
    ROVELOG_TRY(filter, text("Topic-Filter"));
    packet.filters.push_back(std::move(filter));
  }
  // [MQTT-3.10.3-2]: at least one filter.
  if (packet.filters.empty()) return fail(isV5() ? ProtocolError : MalformedPacket, "keine Topic-Filter");
  return packet;
}

DecodeResult Decoder::unsuback() {
  ROVELOG_CHECK(expectFlags(0));
  Unsuback packet;
  ROVELOG_TRY(id, packetID());
  packet.packetID = id;
  if (isV5()) {
    ROVELOG_TRY(props, properties(PropertyContext::Unsuback));
    packet.properties = std::move(props);
    ROVELOG_TRY(reasons, reasonCodes(isValidUnsubackReason));
    packet.reasons = std::move(reasons);
  }
  ROVELOG_CHECK(expectEnd());
  return packet;
}

template <class Empty>
DecodeResult Decoder::empty() {
  ROVELOG_CHECK(expectFlags(0));
  ROVELOG_CHECK(expectEnd());
  return Empty{};
}

DecodeResult Decoder::disconnect() {
  ROVELOG_CHECK(expectFlags(0));
  Disconnect packet;
  ROVELOG_CHECK(reasonAndProperties(packet, isValidDisconnectReason, PropertyContext::Disconnect));
  return packet;
}

DecodeResult Decoder::auth() {
  // AUTH exists only since MQTT 5; before, type 15 is reserved.
  if (!isV5()) return malformed("reservierter Pakettyp 15");
  ROVELOG_CHECK(expectFlags(0));
  Auth packet;
  const auto valid = [](ReasonCode r) { return isOneOf(r, {Success, ContinueAuthentication, ReAuthenticate}); };
  ROVELOG_CHECK(reasonAndProperties(packet, valid, PropertyContext::Auth));
  return packet;
}

#undef ROVELOG_TRY
#undef ROVELOG_CHECK

}  // namespace

DecodeResult decode(const Frame& frame, ProtocolVersion version) { return Decoder(frame, version).run(); }

std::optional<Packet> replyPacket(const DecodeError& error) {
  switch (error.reply) {
    case ErrorReply::None: return std::nullopt;
    case ErrorReply::Connack: return Connack{.sessionPresent = false, .reason = error.reason, .properties = {}};
    case ErrorReply::Disconnect: return Disconnect{.reason = error.reason, .properties = {}};
  }
  return std::nullopt;
}

}  // namespace mqtt
