// encode(): a Packet into its bytes. Each packet is written twice through the
// same code: once counting (to learn the remaining length and to check the
// limits), once for real.

#include <fmt/format.h>

#include <type_traits>

#include "mqtt/protocol/packet_codec.hpp"
#include "mqtt/protocol/property_codec.hpp"
#include "mqtt/protocol/wire.hpp"

namespace mqtt {

namespace {

constexpr std::uint8_t kPubrelSubscribeUnsubscribeFlags = 0x02;
constexpr std::uint8_t kSubackFailure = 0x80;


class BodyWriter {
 public:
  BodyWriter(wire::Writer& out, ProtocolVersion version) : out_(out), version_(version) {}

  bool isV5() const { return version_ == ProtocolVersion::V5; }

  void properties(const Properties& p, PropertyContext context) {
    if (isV5()) writeProperties(out_, p, context);
  }

  void operator()(const Connect& p) {
    const bool v31 = p.version == ProtocolVersion::V31;
    out_.lengthPrefixed(v31 ? "MQIsdp" : "MQTT");
    out_.byte(static_cast<std::uint8_t>(p.version));
    std::uint8_t flags = 0;
    if (p.cleanStart) flags |= 0x02;
    if (p.will) {
      flags |= 0x04;
      flags |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(p.will->qos) << 3);
      if (p.will->retain) flags |= 0x20;
    }
    if (p.password) flags |= 0x40;
    if (p.username) flags |= 0x80;
    out_.byte(flags);
    out_.twoByteInteger(p.keepAlive);
    properties(p.properties, PropertyContext::Connect);
    out_.lengthPrefixed(p.clientID);
    if (p.will) {
      properties(p.will->properties, PropertyContext::Will);
      out_.lengthPrefixed(p.will->topic);
      out_.lengthPrefixed(p.will->payload.view());
    }
    if (p.username) out_.lengthPrefixed(*p.username);
    if (p.password) out_.lengthPrefixed(*p.password);
  }

  void operator()(const Connack& p) {
    // MQTT 3.1 has no session present flag: the byte is reserved there.
    out_.byte(p.sessionPresent && version_ != ProtocolVersion::V31 ? 0x01 : 0x00);
    if (!isV5()) {
      out_.byte(static_cast<std::uint8_t>(connectReturnCodeFor(p.reason)));
      return;
    }
    out_.byte(static_cast<std::uint8_t>(p.reason));
    properties(p.properties, PropertyContext::Connack);
  }

  void operator()(const Publish& p) {
    out_.lengthPrefixed(p.topic);
    if (p.qos != QoS::AtMostOnce) out_.twoByteInteger(p.packetID);
    properties(p.properties, PropertyContext::Publish);
    out_.bytes(p.payload.view());
  }

  template <PacketType Type>
  void operator()(const PublishResponse<Type>& p) {
    out_.twoByteInteger(p.packetID);
    if (!isV5()) return;
    // The reason code and the property length may be left out when they say
    // nothing [MQTT-3.4.2-1].
    const bool noProperties = p.properties == Properties{};
    if (p.reason == ReasonCode::Success && noProperties) return;
    out_.byte(static_cast<std::uint8_t>(p.reason));
    if (!noProperties) properties(p.properties, PropertyContext::PublishResponse);
  }

  void operator()(const Subscribe& p) {
    out_.twoByteInteger(p.packetID);
    properties(p.properties, PropertyContext::Subscribe);
    for (const auto& entry : p.entries) {
      out_.lengthPrefixed(entry.filter);
      auto options = static_cast<std::uint8_t>(entry.options.qos);
      if (isV5()) {
        if (entry.options.noLocal) options |= 0x04;
        if (entry.options.retainAsPublished) options |= 0x08;
        options |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(entry.options.retainHandling) << 4);
      }
      out_.byte(options);
    }
  }

  void operator()(const Suback& p) {
    out_.twoByteInteger(p.packetID);
    properties(p.properties, PropertyContext::Suback);
    for (const auto reason : p.reasons) {
      const auto code = static_cast<std::uint8_t>(reason);
      out_.byte(!isV5() && isFailure(reason) ? kSubackFailure : code);
    }
  }

  void operator()(const Unsubscribe& p) {
    out_.twoByteInteger(p.packetID);
    properties(p.properties, PropertyContext::Unsubscribe);
    for (const auto& filter : p.filters) out_.lengthPrefixed(filter);
  }

  void operator()(const Unsuback& p) {
    out_.twoByteInteger(p.packetID);
    if (!isV5()) return;
    properties(p.properties, PropertyContext::Unsuback);
    for (const auto reason : p.reasons) out_.byte(static_cast<std::uint8_t>(reason));
  }

  void operator()(const Pingreq&) {}
  void operator()(const Pingresp&) {}

  void operator()(const Disconnect& p) { reasonAndProperties(p, PropertyContext::Disconnect); }
  void operator()(const Auth& p) { reasonAndProperties(p, PropertyContext::Auth); }

 private:
  // DISCONNECT and AUTH: both left out when they say nothing [MQTT-3.14.2-1] [MQTT-3.15.2-1].
  template <class P>
  void reasonAndProperties(const P& p, PropertyContext context) {
    if (!isV5()) return;
    const bool noProperties = p.properties == Properties{};
    if (p.reason == ReasonCode::Success && noProperties) return;
    out_.byte(static_cast<std::uint8_t>(p.reason));
    if (!noProperties) properties(p.properties, context);
  }

  wire::Writer& out_;
  ProtocolVersion version_;
};

std::uint8_t fixedHeader(const Packet& packet) {
  const auto type = packetType(packet);
  std::uint8_t flags = 0;
  if (const auto* publish = std::get_if<Publish>(&packet)) {
    if (publish->dup) flags |= 0x08;
    flags |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(publish->qos) << 1);
    if (publish->retain) flags |= 0x01;
  } else if (type == PacketType::Pubrel || type == PacketType::Subscribe || type == PacketType::Unsubscribe) {
    flags = kPubrelSubscribeUnsubscribeFlags;
  }
  return static_cast<std::uint8_t>((static_cast<std::uint8_t>(type) << 4) | flags);
}

// The remaining length, or an error when the packet cannot be encoded.
base::Result<std::uint32_t> bodySize(const Packet& packet, ProtocolVersion version) {
  if (version != ProtocolVersion::V5 && std::holds_alternative<Auth>(packet))
    return base::fail("AUTH gibt es erst ab MQTT 5");
  wire::Writer counter;
  BodyWriter writer(counter, version);
  std::visit(writer, packet);
  if (!counter.valid()) return base::fail(fmt::format("{}: Zeichenkette länger als 65535 Bytes",
                                                      packetTypeName(packetType(packet))));
  if (counter.size() > kMaxRemainingLength)
    return base::fail(fmt::format("{}: Paket größer als {} Bytes", packetTypeName(packetType(packet)),
                                  kMaxRemainingLength));
  return static_cast<std::uint32_t>(counter.size());
}

// A CONNECT is written in the version it announces.
ProtocolVersion effectiveVersion(const Packet& packet, ProtocolVersion version) {
  const auto* connect = std::get_if<Connect>(&packet);
  return connect ? connect->version : version;
}

}  // namespace

base::Status encode(const Packet& packet, ProtocolVersion version, std::string& out) {
  version = effectiveVersion(packet, version);
  const auto size = bodySize(packet, version);
  if (!size) return std::unexpected(size.error());
  out.reserve(out.size() + 1 + wire::variableByteIntegerSize(*size) + *size);
  wire::Writer writer(out);
  writer.byte(fixedHeader(packet));
  writer.variableByteInteger(*size);
  BodyWriter body(writer, version);
  std::visit(body, packet);
  return {};
}

std::optional<std::size_t> encodedSize(const Packet& packet, ProtocolVersion version) {
  version = effectiveVersion(packet, version);
  const auto size = bodySize(packet, version);
  if (!size) return std::nullopt;
  return 1 + wire::variableByteIntegerSize(*size) + *size;
}

}  // namespace mqtt
