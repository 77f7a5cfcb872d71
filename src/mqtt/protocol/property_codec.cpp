#include "mqtt/protocol/property_codec.hpp"

#include <fmt/format.h>

#include "mqtt/protocol/packet_codec.hpp"

#include <optional>
#include <string_view>

namespace mqtt {

namespace {

enum PropertyID : std::uint8_t {
  kPayloadFormatIndicator = 0x01,
  kMessageExpiryInterval = 0x02,
  kContentType = 0x03,
  kResponseTopic = 0x08,
  kCorrelationData = 0x09,
  kSubscriptionIdentifier = 0x0B,
  kSessionExpiryInterval = 0x11,
  kAssignedClientIdentifier = 0x12,
  kServerKeepAlive = 0x13,
  kAuthenticationMethod = 0x15,
  kAuthenticationData = 0x16,
  kRequestProblemInformation = 0x17,
  kWillDelayInterval = 0x18,
  kRequestResponseInformation = 0x19,
  kResponseInformation = 0x1A,
  kServerReference = 0x1C,
  kReasonString = 0x1F,
  kReceiveMaximum = 0x21,
  kTopicAliasMaximum = 0x22,
  kTopicAlias = 0x23,
  kMaximumQoS = 0x24,
  kRetainAvailable = 0x25,
  kUserProperty = 0x26,
  kMaximumPacketSize = 0x27,
  kWildcardSubscriptionAvailable = 0x28,
  kSubscriptionIdentifierAvailable = 0x29,
  kSharedSubscriptionAvailable = 0x2A,
};

constexpr std::uint32_t bit(PropertyContext c) { return 1u << static_cast<unsigned>(c); }

using enum PropertyContext;

// Where each property may stand, as the MQTT standard's property table lists it.
constexpr std::uint32_t admittedIn(std::uint32_t id) {
  switch (id) {
    case kPayloadFormatIndicator:
    case kMessageExpiryInterval:
    case kContentType:
    case kResponseTopic:
    case kCorrelationData:
      return bit(Publish) | bit(Will);
    case kSubscriptionIdentifier:
      return bit(Publish) | bit(Subscribe);
    case kSessionExpiryInterval:
      return bit(Connect) | bit(Connack) | bit(Disconnect);
    case kAssignedClientIdentifier:
    case kServerKeepAlive:
    case kResponseInformation:
    case kMaximumQoS:
    case kRetainAvailable:
    case kWildcardSubscriptionAvailable:
    case kSubscriptionIdentifierAvailable:
    case kSharedSubscriptionAvailable:
      return bit(Connack);
    case kAuthenticationMethod:
    case kAuthenticationData:
      return bit(Connect) | bit(Connack) | bit(Auth);
    case kRequestProblemInformation:
    case kRequestResponseInformation:
      return bit(Connect);
    case kWillDelayInterval:
      return bit(Will);
    case kServerReference:
      return bit(Connack) | bit(Disconnect);
    case kReasonString:
      return bit(Connack) | bit(PublishResponse) | bit(Suback) | bit(Unsuback) | bit(Disconnect) |
             bit(Auth);
    case kReceiveMaximum:
    case kTopicAliasMaximum:
    case kMaximumPacketSize:
      return bit(Connect) | bit(Connack);
    case kTopicAlias:
      return bit(Publish);
    case kUserProperty:
      return ~0u;
    default:
      return 0;
  }
}

PropertyError malformed(std::string message) {
  return {ReasonCode::MalformedPacket, std::move(message)};
}

PropertyError protocolError(std::string message) {
  return {ReasonCode::ProtocolError, std::move(message)};
}

class PropertyReader {
 public:
  PropertyReader(wire::Reader& in, std::uint32_t id) : in_(in), id_(id) {}

  template <class T>
  std::expected<void, PropertyError> once(std::optional<T>& field, std::optional<T> value) {
    if (!value) return std::unexpected(truncated());
    if (field) return std::unexpected(protocolError(fmt::format("Eigenschaft 0x{:02X} mehrfach angegeben", id_)));
    field = std::move(value);
    return {};
  }

  std::optional<std::string> text() {
    const auto raw = in_.lengthPrefixed();
    if (!raw) return std::nullopt;
    if (!wire::isValidMQTTString(*raw)) {
      invalidText_ = true;
      return std::nullopt;
    }
    return std::string(*raw);
  }

  std::optional<std::string> binary() {
    const auto raw = in_.lengthPrefixed();
    if (!raw) return std::nullopt;
    return std::string(*raw);
  }

  PropertyError truncated() const {
    if (invalidText_)
      return malformed(fmt::format("Eigenschaft 0x{:02X} ist kein gültiges UTF-8", id_));
    return malformed(fmt::format("Eigenschaft 0x{:02X} unvollständig", id_));
  }

  wire::Reader& in() { return in_; }

 private:
  wire::Reader& in_;
  std::uint32_t id_;
  bool invalidText_ = false;
};

std::expected<void, PropertyError> readOne(PropertyReader& r, std::uint32_t id, Properties& p) {
  auto& in = r.in();
  switch (id) {
    case kPayloadFormatIndicator: return r.once(p.payloadFormatIndicator, in.byte());
    case kMessageExpiryInterval: return r.once(p.messageExpiryInterval, in.fourByteInteger());
    case kContentType: return r.once(p.contentType, r.text());
    case kResponseTopic: return r.once(p.responseTopic, r.text());
    case kCorrelationData: return r.once(p.correlationData, r.binary());
    case kSubscriptionIdentifier: {
      const auto value = in.variableByteInteger();
      if (!value) return std::unexpected(r.truncated());
      if (*value == 0) return std::unexpected(protocolError("Subscription Identifier 0"));
      p.subscriptionIdentifiers.push_back(*value);
      return {};
    }
    case kSessionExpiryInterval: return r.once(p.sessionExpiryInterval, in.fourByteInteger());
    case kAssignedClientIdentifier: return r.once(p.assignedClientIdentifier, r.text());
    case kServerKeepAlive: return r.once(p.serverKeepAlive, in.twoByteInteger());
    case kAuthenticationMethod: return r.once(p.authenticationMethod, r.text());
    case kAuthenticationData: return r.once(p.authenticationData, r.binary());
    case kRequestProblemInformation: return r.once(p.requestProblemInformation, in.byte());
    case kWillDelayInterval: return r.once(p.willDelayInterval, in.fourByteInteger());
    case kRequestResponseInformation: return r.once(p.requestResponseInformation, in.byte());
    case kResponseInformation: return r.once(p.responseInformation, r.text());
    case kServerReference: return r.once(p.serverReference, r.text());
    case kReasonString: return r.once(p.reasonString, r.text());
    case kReceiveMaximum: return r.once(p.receiveMaximum, in.twoByteInteger());
    case kTopicAliasMaximum: return r.once(p.topicAliasMaximum, in.twoByteInteger());
    case kTopicAlias: return r.once(p.topicAlias, in.twoByteInteger());
    case kMaximumQoS: return r.once(p.maximumQoS, in.byte());
    case kRetainAvailable: return r.once(p.retainAvailable, in.byte());
    case kUserProperty: {
      auto name = r.text();
      if (!name) return std::unexpected(r.truncated());
      auto value = r.text();
      if (!value) return std::unexpected(r.truncated());
      if (p.userProperties.size() == kMaxUserProperties)
        return std::unexpected(PropertyError{ReasonCode::ImplementationSpecificError,
                                             fmt::format("mehr als {} User Properties", kMaxUserProperties)});
      p.userProperties.emplace_back(std::move(*name), std::move(*value));
      return {};
    }
    case kMaximumPacketSize: return r.once(p.maximumPacketSize, in.fourByteInteger());
    case kWildcardSubscriptionAvailable: return r.once(p.wildcardSubscriptionAvailable, in.byte());
    case kSubscriptionIdentifierAvailable:
      return r.once(p.subscriptionIdentifierAvailable, in.byte());
    case kSharedSubscriptionAvailable: return r.once(p.sharedSubscriptionAvailable, in.byte());
    default: return std::unexpected(malformed(fmt::format("unbekannte Eigenschaft 0x{:02X}", id)));
  }
}

bool isFlag(const std::optional<std::uint8_t>& value) { return !value || *value <= 1; }

// Values that are well-formed but that the MQTT standard does not allow.
std::expected<void, PropertyError> checkValues(const Properties& p, PropertyContext context) {
  if (!isFlag(p.payloadFormatIndicator))
    return std::unexpected(protocolError("Payload Format Indicator ist weder 0 noch 1"));
  if (!isFlag(p.requestProblemInformation))
    return std::unexpected(protocolError("Request Problem Information ist weder 0 noch 1"));
  if (!isFlag(p.requestResponseInformation))
    return std::unexpected(protocolError("Request Response Information ist weder 0 noch 1"));
  if (!isFlag(p.maximumQoS)) return std::unexpected(protocolError("Maximum QoS ist weder 0 noch 1"));
  if (!isFlag(p.retainAvailable) || !isFlag(p.wildcardSubscriptionAvailable) ||
      !isFlag(p.subscriptionIdentifierAvailable) || !isFlag(p.sharedSubscriptionAvailable))
    return std::unexpected(protocolError("Verfügbarkeitsangabe ist weder 0 noch 1"));
  if (p.receiveMaximum == 0) return std::unexpected(protocolError("Receive Maximum 0"));
  if (p.maximumPacketSize == 0) return std::unexpected(protocolError("Maximum Packet Size 0"));
  if (p.topicAlias == 0) return std::unexpected(PropertyError{ReasonCode::TopicAliasInvalid, "Topic Alias 0"});
  if (context == Subscribe && p.subscriptionIdentifiers.size() > 1)
    return std::unexpected(protocolError("Subscription Identifier mehrfach angegeben"));
  if (p.authenticationData && !p.authenticationMethod)
    return std::unexpected(protocolError("Authentication Data ohne Authentication Method"));
  return {};
}

}  // namespace

std::expected<Properties, PropertyError> readProperties(wire::Reader& in, PropertyContext context) {
  const auto length = in.variableByteInteger();
  if (!length) return std::unexpected(malformed("Länge der Eigenschaften fehlerhaft"));
  const auto bytes = in.take(*length);
  if (!bytes) return std::unexpected(malformed("Eigenschaften länger als das Paket"));
  wire::Reader list(*bytes);
  Properties properties;
  while (!list.empty()) {
    const auto id = list.variableByteInteger();
    if (!id) return std::unexpected(malformed("Kennung einer Eigenschaft fehlerhaft"));
    if ((admittedIn(*id) & bit(context)) == 0)
      return std::unexpected(malformed(fmt::format("Eigenschaft 0x{:02X} in diesem Paket nicht erlaubt", *id)));
    PropertyReader reader(list, *id);
    if (auto ok = readOne(reader, *id, properties); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = checkValues(properties, context); !ok) return std::unexpected(std::move(ok.error()));
  return properties;
}

namespace {

class PropertyWriter {
 public:
  PropertyWriter(wire::Writer& out, PropertyContext context) : out_(out), context_(context) {}

  bool admits(std::uint8_t id) const { return (admittedIn(id) & bit(context_)) != 0; }

  void byte(std::uint8_t id, const std::optional<std::uint8_t>& v) {
    if (v && admits(id)) out_.byte(id), out_.byte(*v);
  }
  void twoBytes(std::uint8_t id, const std::optional<std::uint16_t>& v) {
    if (v && admits(id)) out_.byte(id), out_.twoByteInteger(*v);
  }
  void fourBytes(std::uint8_t id, const std::optional<std::uint32_t>& v) {
    if (v && admits(id)) out_.byte(id), out_.fourByteInteger(*v);
  }
  void string(std::uint8_t id, const std::optional<std::string>& v) {
    if (v && admits(id)) out_.byte(id), out_.lengthPrefixed(*v);
  }

  wire::Writer& out() { return out_; }

 private:
  wire::Writer& out_;
  PropertyContext context_;
};

void writeList(wire::Writer& out, const Properties& p, PropertyContext context) {
  PropertyWriter w(out, context);
  w.byte(kPayloadFormatIndicator, p.payloadFormatIndicator);
  w.fourBytes(kMessageExpiryInterval, p.messageExpiryInterval);
  w.string(kContentType, p.contentType);
  w.string(kResponseTopic, p.responseTopic);
  w.string(kCorrelationData, p.correlationData);
  if (w.admits(kSubscriptionIdentifier)) {
    for (const auto id : p.subscriptionIdentifiers) {
      out.byte(kSubscriptionIdentifier);
      out.variableByteInteger(id);
    }
  }
  w.fourBytes(kSessionExpiryInterval, p.sessionExpiryInterval);
  w.string(kAssignedClientIdentifier, p.assignedClientIdentifier);
  w.twoBytes(kServerKeepAlive, p.serverKeepAlive);
  w.string(kAuthenticationMethod, p.authenticationMethod);
  w.string(kAuthenticationData, p.authenticationData);
  w.byte(kRequestProblemInformation, p.requestProblemInformation);
  w.fourBytes(kWillDelayInterval, p.willDelayInterval);
  w.byte(kRequestResponseInformation, p.requestResponseInformation);
  w.string(kResponseInformation, p.responseInformation);
  w.string(kServerReference, p.serverReference);
  w.string(kReasonString, p.reasonString);
  w.twoBytes(kReceiveMaximum, p.receiveMaximum);
  w.twoBytes(kTopicAliasMaximum, p.topicAliasMaximum);
  w.twoBytes(kTopicAlias, p.topicAlias);
  w.byte(kMaximumQoS, p.maximumQoS);
  w.byte(kRetainAvailable, p.retainAvailable);
  for (const auto& [name, value] : p.userProperties) {
    out.byte(kUserProperty);
    out.lengthPrefixed(name);
    out.lengthPrefixed(value);
  }
  w.fourBytes(kMaximumPacketSize, p.maximumPacketSize);
  w.byte(kWildcardSubscriptionAvailable, p.wildcardSubscriptionAvailable);
  w.byte(kSubscriptionIdentifierAvailable, p.subscriptionIdentifierAvailable);
  w.byte(kSharedSubscriptionAvailable, p.sharedSubscriptionAvailable);
}

}  // namespace

void writeProperties(wire::Writer& out, const Properties& properties, PropertyContext context) {
  wire::Writer counter;
  writeList(counter, properties, context);
  if (counter.size() > 268'435'455u) {
    // Cannot be represented; let the outer writer see the overflow.
    out.variableByteInteger(static_cast<std::uint32_t>(-1));
    return;
  }
  out.variableByteInteger(static_cast<std::uint32_t>(counter.size()));
  writeList(out, properties, context);
}

}  // namespace mqtt
