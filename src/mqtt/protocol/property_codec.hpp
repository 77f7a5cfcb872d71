#pragma once

// Reading and writing the MQTT 5 property list of a packet. Internal to the
// codec.

#include <cstdint>
#include <expected>
#include <string>

#include "mqtt/protocol/packet.hpp"
#include "mqtt/protocol/wire.hpp"

namespace mqtt {

// Where a property list stands; each place admits its own properties.
enum class PropertyContext : std::uint8_t {
  Connect,
  Will,
  Connack,
  Publish,
  PublishResponse,  // PUBACK, PUBREC, PUBREL, PUBCOMP
  Subscribe,
  Suback,
  Unsubscribe,
  Unsuback,
  Disconnect,
  Auth,
};

struct PropertyError {
  ReasonCode reason = ReasonCode::MalformedPacket;
  std::string message;
};

// Reads a property length and the properties it covers. Identifiers not
// admitted in `context` and truncated values are malformed; repeating a
// single-valued property, and values the MQTT standard forbids (0 where it
// must not be 0, a flag other than 0 or 1, ...) are protocol errors.
std::expected<Properties, PropertyError> readProperties(wire::Reader& in, PropertyContext context);

// Writes the property length and the properties admitted in `context`; the
// others are left out.
void writeProperties(wire::Writer& out, const Properties& properties, PropertyContext context);

}  // namespace mqtt
