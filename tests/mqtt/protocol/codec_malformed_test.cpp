// The decoder refuses every violation of the MQTT standard with the reason
// code the receiver reports, and says whether a CONNACK or DISCONNECT is due.

#include <gtest/gtest.h>

#include <string>

#include "mqtt/protocol/codec_test_util.hpp"
#include "mqtt/protocol/packet_codec.hpp"

namespace mqtt {
namespace {

using test::bytes;
using enum ReasonCode;
using enum ErrorReply;

constexpr auto V31 = ProtocolVersion::V31;
constexpr auto V311 = ProtocolVersion::V311;
constexpr auto V5 = ProtocolVersion::V5;

struct BadPacket {
  const char* name;
  ProtocolVersion version;  // of the connection (ignored for CONNECT)
  std::uint8_t header;
  const char* body;  // hex, see test::bytes
  ReasonCode reason;
  ErrorReply reply;
};

// CONNECT bodies: protocol name and level, then flags, keep alive, ...
#define V311_CONNECT "0004 'MQTT' 04"
#define V5_CONNECT "0004 'MQTT' 05"

const BadPacket kBadPackets[] = {
    // CONNECT: the version is not known until the level has been read.
    {"connect: reserved header flags", V5, 0x11, V5_CONNECT " 02 003c 00 0001 'c'", MalformedPacket, None},
    {"connect: unknown protocol name", V5, 0x10, "0004 'MQTX' 04 02 003c 0001 'c'", UnsupportedProtocolVersion, None},
    {"connect: protocol name missing", V5, 0x10, "00", MalformedPacket, None},
    {"connect: level 3 with name MQTT", V5, 0x10, "0004 'MQTT' 03 02 003c 0001 'c'", UnsupportedProtocolVersion, Connack},
    {"connect: level 6", V5, 0x10, "0004 'MQTT' 06 02 003c 0001 'c'", UnsupportedProtocolVersion, Connack},
    {"connect: level 0", V5, 0x10, "0004 'MQTT' 00 02 003c 0001 'c'", UnsupportedProtocolVersion, Connack},
    {"connect: level 4 with name MQIsdp", V5, 0x10, "0006 'MQIsdp' 04 02 003c 0001 'c'", UnsupportedProtocolVersion, Connack},
    {"connect 3.1.1: reserved connect flag", V311, 0x10, V311_CONNECT " 03 003c 0001 'c'", MalformedPacket, None},
    {"connect 5: reserved connect flag", V5, 0x10, V5_CONNECT " 03 003c 00 0001 'c'", MalformedPacket, Connack},
    {"connect 3.1.1: will qos without will", V311, 0x10, V311_CONNECT " 0a 003c 0001 'c'", MalformedPacket, None},
    {"connect 3.1.1: will retain without will", V311, 0x10, V311_CONNECT " 22 003c 0001 'c'", MalformedPacket, None},
    {"connect 3.1.1: will qos 3", V311, 0x10, V311_CONNECT " 1e 003c 0001 'c' 0001 't' 0000", MalformedPacket, None},
    {"connect 5: will qos 3", V5, 0x10, V5_CONNECT " 1e 003c 00 0001 'c' 00 0001 't' 0000", MalformedPacket, Connack},
    {"connect 3.1.1: password without user name", V311, 0x10, V311_CONNECT " 42 003c 0001 'c' 0001 'p'", MalformedPacket, None},
    {"connect 3.1: password without user name", V31, 0x10, "0006 'MQIsdp' 03 42 003c 0001 'c' 0001 'p'", MalformedPacket, None},
    {"connect 3.1.1: keep alive truncated", V311, 0x10, V311_CONNECT " 02 00", MalformedPacket, None},
    {"connect 3.1.1: client id truncated", V311, 0x10, V311_CONNECT " 02 003c 0005 'ab'", MalformedPacket, None},
    {"connect 3.1.1: client id invalid UTF-8", V311, 0x10, V311_CONNECT " 02 003c 0002 c328", MalformedPacket, None},
    {"connect 3.1.1: client id with NUL", V311, 0x10, V311_CONNECT " 02 003c 0003 'a' 00 'b'", MalformedPacket, None},
    {"connect 3.1.1: client id with surrogate", V311, 0x10, V311_CONNECT " 02 003c 0003 eda080", MalformedPacket, None},
    {"connect 3.1.1: client id overlong encoding", V311, 0x10, V311_CONNECT " 02 003c 0002 c0af", MalformedPacket, None},
    {"connect 3.1.1: user name invalid UTF-8", V311, 0x10, V311_CONNECT " 82 003c 0001 'c' 0001 ff", MalformedPacket, None},
    {"connect 3.1.1: will topic with wildcard", V311, 0x10, V311_CONNECT " 06 003c 0001 'c' 0003 'a/#' 0000", TopicNameInvalid, None},
    {"connect 3.1.1: will payload truncated", V311, 0x10, V311_CONNECT " 06 003c 0001 'c' 0001 't' 0009 'ab'", MalformedPacket, None},
    {"connect 3.1.1: trailing byte", V311, 0x10, V311_CONNECT " 02 003c 0001 'c' 00", MalformedPacket, None},
    {"connect 3.1.1: user name flag but no user name", V311, 0x10, V311_CONNECT " 82 003c 0001 'c'", MalformedPacket, None},
    {"connect 3.1.1: empty client id without clean session", V311, 0x10, V311_CONNECT " 00 003c 0000", ClientIdentifierNotValid, Connack},
    {"connect 3.1: empty client id", V31, 0x10, "0006 'MQIsdp' 03 02 003c 0000", ClientIdentifierNotValid, Connack},
    {"connect 5: unknown property", V5, 0x10, V5_CONNECT " 02 003c 02 7f00 0001 'c'", MalformedPacket, Connack},
    {"connect 5: topic alias is not a connect property", V5, 0x10, V5_CONNECT " 02 003c 03 230001 0001 'c'", MalformedPacket, Connack},
    {"connect 5: session expiry twice", V5, 0x10, V5_CONNECT " 02 003c 0a 1100000001 1100000002 0001 'c'", ProtocolError, Connack},
    {"connect 5: receive maximum 0", V5, 0x10, V5_CONNECT " 02 003c 03 210000 0001 'c'", ProtocolError, Connack},
    {"connect 5: maximum packet size 0", V5, 0x10, V5_CONNECT " 02 003c 05 2700000000 0001 'c'", ProtocolError, Connack},
    {"connect 5: request problem information 2", V5, 0x10, V5_CONNECT " 02 003c 02 1702 0001 'c'", ProtocolError, Connack},
    {"connect 5: request response information 2", V5, 0x10, V5_CONNECT " 02 003c 02 1902 0001 'c'", ProtocolError, Connack},
    {"connect 5: authentication data without method", V5, 0x10, V5_CONNECT " 02 003c 04 160001 'x' 0001 'c'", ProtocolError, Connack},
    {"connect 5: property length beyond the packet", V5, 0x10, V5_CONNECT " 02 003c 20 1100000001", MalformedPacket, Connack},
    {"connect 5: property length of five bytes", V5, 0x10, V5_CONNECT " 02 003c ffffffff7f", MalformedPacket, Connack},
    {"connect 5: property value truncated", V5, 0x10, V5_CONNECT " 02 003c 03 110000", MalformedPacket, Connack},
    {"connect 5: user property name invalid UTF-8", V5, 0x10, V5_CONNECT " 02 003c 07 26 0001 ff 0001 'v' 0001 'c'", MalformedPacket, Connack},
    {"connect 5: user property without value", V5, 0x10, V5_CONNECT " 02 003c 04 26 0001 'k' 0001 'c'", MalformedPacket, Connack},
    {"connect 5: will topic with wildcard", V5, 0x10, V5_CONNECT " 06 003c 00 0001 'c' 00 0003 'a/+' 0000", TopicNameInvalid, Connack},
    {"connect 5: will payload format 2", V5, 0x10, V5_CONNECT " 06 003c 00 0001 'c' 02 0102 0001 't' 0000", ProtocolError, Connack},
    {"connect 5: will delay in connect properties", V5, 0x10, V5_CONNECT " 02 003c 05 1800000001 0001 'c'", MalformedPacket, Connack},
    {"connect 5: session expiry in will properties", V5, 0x10, V5_CONNECT " 06 003c 00 0001 'c' 05 1100000001 0001 't' 0000", MalformedPacket, Connack},

    // PUBLISH
    {"publish: qos 3", V311, 0x36, "0001 't' 0001", MalformedPacket, None},
    {"publish 5: qos 3", V5, 0x36, "0001 't' 0001 00", MalformedPacket, Disconnect},
    {"publish: dup with qos 0", V311, 0x38, "0001 't'", MalformedPacket, None},
    {"publish: packet id 0", V311, 0x32, "0001 't' 0000", ProtocolError, None},
    {"publish 5: packet id 0", V5, 0x34, "0001 't' 0000 00", ProtocolError, Disconnect},
    {"publish: packet id missing", V311, 0x32, "0001 't' 00", MalformedPacket, None},
    {"publish: topic length beyond the packet", V311, 0x30, "000a 'abc'", MalformedPacket, None},
    {"publish: topic invalid UTF-8", V311, 0x30, "0002 'a' 80", MalformedPacket, None},
    {"publish: topic with NUL", V311, 0x30, "0003 'a' 00 'b'", MalformedPacket, None},
    {"publish: topic with +", V311, 0x30, "0003 'a/+'", TopicNameInvalid, None},
    {"publish 5: topic with #", V5, 0x30, "0003 'a/#' 00", TopicNameInvalid, Disconnect},
    {"publish: empty topic", V311, 0x30, "0000 'x'", TopicNameInvalid, None},
    {"publish 5: empty topic without alias", V5, 0x30, "0000 00 'x'", ProtocolError, Disconnect},
    {"publish 5: topic alias 0", V5, 0x30, "0001 't' 03 230000", TopicAliasInvalid, Disconnect},
    {"publish 5: topic alias twice", V5, 0x30, "0001 't' 06 230001 230002", ProtocolError, Disconnect},
    {"publish 5: subscription identifier 0", V5, 0x30, "0001 't' 02 0b00", ProtocolError, Disconnect},
    {"publish 5: subscription identifier of five bytes", V5, 0x30, "0001 't' 06 0b ffffffff7f", MalformedPacket, Disconnect},
    {"publish 5: payload format 2", V5, 0x30, "0001 't' 02 0102", ProtocolError, Disconnect},
    {"publish 5: message expiry twice", V5, 0x30, "0001 't' 0a 0200000001 0200000001", ProtocolError, Disconnect},
    {"publish 5: session expiry is no publish property", V5, 0x30, "0001 't' 05 1100000001", MalformedPacket, Disconnect},
    {"publish 5: properties missing", V5, 0x30, "0001 't'", MalformedPacket, Disconnect},
    {"publish 5: content type invalid UTF-8", V5, 0x30, "0001 't' 04 030001 ff", MalformedPacket, Disconnect},
    {"publish 5: correlation data truncated", V5, 0x30, "0001 't' 04 090005 'ab'", MalformedPacket, Disconnect},

    // PUBACK, PUBREC, PUBREL, PUBCOMP
    {"puback: reserved flags", V311, 0x41, "0001", MalformedPacket, None},
    {"pubrec: reserved flags", V5, 0x52, "0001", MalformedPacket, Disconnect},
    {"pubrel: flags 0", V311, 0x60, "0001", MalformedPacket, None},
    {"pubcomp: reserved flags", V311, 0x72, "0001", MalformedPacket, None},
    {"puback: packet id 0", V311, 0x40, "0000", ProtocolError, None},
    {"puback: one byte", V311, 0x40, "00", MalformedPacket, None},
    {"puback 3.1.1: reason code", V311, 0x40, "0001 00", MalformedPacket, None},
    {"puback 5: unknown reason code", V5, 0x40, "0001 05", ProtocolError, Disconnect},
    {"pubrel 5: reason code of puback", V5, 0x62, "0001 10", ProtocolError, Disconnect},
    {"pubcomp 5: reason code of puback", V5, 0x70, "0001 80", ProtocolError, Disconnect},
    {"puback 5: topic alias is no puback property", V5, 0x40, "0001 00 03 230001", MalformedPacket, Disconnect},
    {"puback 5: reason string twice", V5, 0x40, "0001 00 08 1f0001 'a' 1f0001 'b'", ProtocolError, Disconnect},
    {"puback 5: trailing byte", V5, 0x40, "0001 00 00 00", MalformedPacket, Disconnect},

    // SUBSCRIBE
    {"subscribe: flags 0", V311, 0x80, "0001 0001 'a' 00", MalformedPacket, None},
    {"subscribe: flags 3", V5, 0x83, "0001 00 0001 'a' 00", MalformedPacket, Disconnect},
    {"subscribe 3.1.1: no filter", V311, 0x82, "0001", MalformedPacket, None},
    {"subscribe 5: no filter", V5, 0x82, "0001 00", ProtocolError, Disconnect},
    {"subscribe: packet id 0", V311, 0x82, "0000 0001 'a' 00", ProtocolError, None},
    {"subscribe 3.1.1: options beyond qos", V311, 0x82, "0001 0001 'a' 04", MalformedPacket, None},
    {"subscribe 3.1.1: qos 3", V311, 0x82, "0001 0001 'a' 03", MalformedPacket, None},
    {"subscribe 5: qos 3", V5, 0x82, "0001 00 0001 'a' 03", MalformedPacket, Disconnect},
    {"subscribe 5: reserved option bits", V5, 0x82, "0001 00 0001 'a' 40", MalformedPacket, Disconnect},
    {"subscribe 5: retain handling 3", V5, 0x82, "0001 00 0001 'a' 30", ProtocolError, Disconnect},
    {"subscribe 5: no local on a shared subscription", V5, 0x82, "0001 00 000a '$share/g/a' 04", ProtocolError, Disconnect},
    {"subscribe 5: two subscription identifiers", V5, 0x82, "0001 04 0b01 0b02 0001 'a' 00", ProtocolError, Disconnect},
    {"subscribe 5: subscription identifier 0", V5, 0x82, "0001 02 0b00 0001 'a' 00", ProtocolError, Disconnect},
    {"subscribe 5: reason string is no subscribe property", V5, 0x82, "0001 04 1f0001 'x' 0001 'a' 00", MalformedPacket, Disconnect},
    {"subscribe: options missing", V311, 0x82, "0001 0001 'a'", MalformedPacket, None},
    {"subscribe: filter truncated", V311, 0x82, "0001 0004 'a'", MalformedPacket, None},
    {"subscribe: filter invalid UTF-8", V311, 0x82, "0001 0001 fe 00", MalformedPacket, None},

    // SUBACK, UNSUBSCRIBE, UNSUBACK
    {"suback: no reason codes", V311, 0x90, "0001", MalformedPacket, None},
    {"suback 3.1.1: reason 0x87", V311, 0x90, "0001 87", ProtocolError, None},
    {"suback 5: reason 0x03", V5, 0x90, "0001 00 03", ProtocolError, Disconnect},
    {"unsubscribe: flags 0", V311, 0xa0, "0001 0001 'a'", MalformedPacket, None},
    {"unsubscribe 3.1.1: no filter", V311, 0xa2, "0001", MalformedPacket, None},
    {"unsubscribe 5: no filter", V5, 0xa2, "0001 00", ProtocolError, Disconnect},
    {"unsubscribe 5: reason string is no unsubscribe property", V5, 0xa2, "0001 04 1f0001 'x' 0001 'a'", MalformedPacket, Disconnect},
    {"unsubscribe: filter with NUL", V311, 0xa2, "0001 0001 00", MalformedPacket, None},
    {"unsuback 3.1.1: reason codes", V311, 0xb0, "0001 00", MalformedPacket, None},
    {"unsuback 5: no reason codes", V5, 0xb0, "0001 00", MalformedPacket, Disconnect},

    // CONNACK
    {"connack: reserved acknowledge flags", V311, 0x20, "02 00", MalformedPacket, None},
    {"connack 3.1.1: return code 6", V311, 0x20, "00 06", MalformedPacket, None},
    {"connack: session present with refusal", V311, 0x20, "01 05", ProtocolError, None},
    {"connack 5: reason 0x01", V5, 0x20, "00 01 00", ProtocolError, Disconnect},
    {"connack 5: properties missing", V5, 0x20, "00 00", MalformedPacket, Disconnect},
    {"connack 5: maximum qos 2", V5, 0x20, "00 00 02 2402", ProtocolError, Disconnect},
    {"connack 5: retain available 2", V5, 0x20, "00 00 02 2502", ProtocolError, Disconnect},

    // PINGREQ, PINGRESP, DISCONNECT, AUTH, reserved type
    {"pingreq: body", V311, 0xc0, "00", MalformedPacket, None},
    {"pingreq: reserved flags", V5, 0xc1, "", MalformedPacket, Disconnect},
    {"pingresp: body", V5, 0xd0, "00", MalformedPacket, Disconnect},
    {"disconnect 3.1.1: body", V311, 0xe0, "00", MalformedPacket, None},
    {"disconnect: reserved flags", V311, 0xe1, "", MalformedPacket, None},
    {"disconnect 5: unknown reason", V5, 0xe0, "03", ProtocolError, Disconnect},
    {"disconnect 5: topic alias is no disconnect property", V5, 0xe0, "00 03 230001", MalformedPacket, Disconnect},
    {"disconnect 5: properties truncated", V5, 0xe0, "00 05 1100", MalformedPacket, Disconnect},
    {"auth 3.1.1: reserved type", V311, 0xf0, "", MalformedPacket, None},
    {"auth 5: reason 0x01", V5, 0xf0, "01 00", ProtocolError, Disconnect},
    {"auth 5: reserved flags", V5, 0xf1, "", MalformedPacket, Disconnect},
    {"auth 5: data without method", V5, 0xf0, "18 04 160001 'x'", ProtocolError, Disconnect},
    {"type 0", V311, 0x00, "", MalformedPacket, None},
    {"type 0 in 5", V5, 0x00, "", MalformedPacket, Disconnect},
};

#undef V311_CONNECT
#undef V5_CONNECT

TEST(Decode, RefusesMalformedPacketsWithTheStandardsReasonCode) {
  for (const auto& c : kBadPackets) {
    const auto body = bytes(c.body);
    const auto result = decode(Frame{c.header, body}, c.version);
    ASSERT_FALSE(result) << c.name << ": decoded as " << packetTypeName(packetType(*result));
    EXPECT_EQ(result.error().reason, c.reason) << c.name << ": " << result.error().message;
    EXPECT_EQ(result.error().reply, c.reply) << c.name << ": " << result.error().message;
    EXPECT_FALSE(result.error().message.empty()) << c.name;
  }
}

TEST(Decode, RepliesToABadConnectInTheClientsVersion) {
  const struct {
    const char* name;
    const char* body;
    ProtocolVersion replyVersion;
    const char* replyBytes;
  } cases[] = {
      {"unknown level: the 3.1.1 refusal", "0004 'MQTT' 06 02 003c 0001 'c'", V311, "20 02 00 01"},
      {"3.1 without client id", "0006 'MQIsdp' 03 02 003c 0000", V31, "20 02 00 02"},
      {"3.1.1 persistent session without client id", "0004 'MQTT' 04 00 003c 0000", V311, "20 02 00 02"},
      {"5 with bad property", "0004 'MQTT' 05 02 003c 03 210000 0001 'c'", V5, "20 03 00 82 00"},
  };
  for (const auto& c : cases) {
    const auto body = bytes(c.body);
    const auto result = decode(Frame{0x10, body}, V5);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().replyVersion, c.replyVersion) << c.name;
    const auto reply = replyPacket(result.error());
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(test::hex(test::encoded(*reply, result.error().replyVersion)), test::hex(bytes(c.replyBytes)))
        << c.name;
  }
}

// What the MQTT standard allows must not be refused.
TEST(Decode, AcceptsWhatTheStandardAllows) {
  const struct {
    const char* name;
    ProtocolVersion version;
    std::uint8_t header;
    const char* body;
  } cases[] = {
      {"connect 5: password without user name", V5, 0x10, "0004 'MQTT' 05 42 003c 00 0001 'c' 0001 'p'"},
      {"connect 5: empty client id without clean start", V5, 0x10, "0004 'MQTT' 05 00 003c 00 0000"},
      {"connect 3.1.1: empty client id with clean session", V311, 0x10, "0004 'MQTT' 04 02 003c 0000"},
      {"connect: client id longer than 23 bytes", V31, 0x10, "0006 'MQIsdp' 03 02 003c 0020 '0123456789abcdef0123456789abcdef'"},
      {"connect: empty user name and password", V311, 0x10, "0004 'MQTT' 04 c2 003c 0001 'c' 0000 0000"},
      {"connect: byte order mark and controls kept", V311, 0x10, "0004 'MQTT' 04 02 003c 0005 efbbbf 01 7f"},
      {"connect: four-byte UTF-8", V311, 0x10, "0004 'MQTT' 04 02 003c 0004 f09f9a97"},
      {"publish 5: empty topic with alias", V5, 0x30, "0000 03 230001 'x'"},
      {"publish 5: several subscription identifiers", V5, 0x30, "0001 't' 04 0b01 0b02"},
      {"publish: empty payload", V311, 0x30, "0001 't'"},
      {"publish: topic of empty levels", V311, 0x30, "0003 '///'"},
      {"publish: $SYS topic", V311, 0x30, "000b '$SYS/broker'"},
      {"publish: payload of invalid UTF-8", V311, 0x30, "0001 't' ff00fe"},
      {"publish 5: many user properties", V5, 0x30, "0001 't' 0a 26 0000 0000 26 0000 0000 'x'"},
      {"puback 5: reason without properties", V5, 0x40, "0001 10"},
      {"puback 5: empty properties", V5, 0x40, "0001 00 00"},
      {"subscribe: filter with wildcards anywhere (checked by the broker)", V311, 0x82, "0001 0003 'a#b' 00"},
      {"subscribe: empty filter (checked by the broker)", V311, 0x82, "0001 0000 00"},
      {"subscribe 5: retain handling 2 and flags", V5, 0x82, "0001 00 0001 'a' 2e"},
      {"subscribe 5: no local on a plain filter", V5, 0x82, "0001 00 0001 'a' 04"},
      {"disconnect 5: reason only", V5, 0xe0, "04"},
      {"disconnect 5: empty", V5, 0xe0, ""},
      {"auth 5: reason only", V5, 0xf0, "18"},
      {"mqtt 3.1 subscribe", V31, 0x82, "0001 0001 'a' 01"},
  };
  for (const auto& c : cases) {
    const auto body = bytes(c.body);
    const auto result = decode(Frame{c.header, body}, c.version);
    EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().message);
  }
}

// Floods of tiny entries would decode to many times their size; beyond our
// limits they are refused.
TEST(Decode, RefusesFloodsOfTinyEntries) {
  const auto repeat = [](std::string_view part, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += part;
    return out;
  };
  const auto withLength = [](const std::string& properties) {
    std::string out;
    auto length = static_cast<std::uint32_t>(properties.size());
    do {
      auto b = static_cast<std::uint8_t>(length & 0x7F);
      length >>= 7;
      if (length) b |= 0x80;
      out.push_back(static_cast<char>(b));
    } while (length);
    return out + properties;
  };
  const auto emptyUserProperty = bytes("26 0000 0000");
  const auto publish = [&](std::size_t n) {
    return bytes("0001 't'") + withLength(repeat(emptyUserProperty, n)) + "payload";
  };
  const auto subscribe = [&](std::size_t n) { return bytes("0001 00") + repeat(bytes("0000 00"), n); };
  const auto unsubscribe = [&](std::size_t n) { return bytes("0001 00") + repeat(bytes("0000"), n); };
  const struct {
    const char* name;
    std::uint8_t header;
    std::string body;
    bool accepted;
  } cases[] = {
      {"user properties at the limit", 0x30, publish(kMaxUserProperties), true},
      {"user properties beyond the limit", 0x30, publish(kMaxUserProperties + 1), false},
      {"subscribe filters at the limit", 0x82, subscribe(kMaxTopicFiltersPerPacket), true},
      {"subscribe filters beyond the limit", 0x82, subscribe(kMaxTopicFiltersPerPacket + 1), false},
      {"unsubscribe filters at the limit", 0xa2, unsubscribe(kMaxTopicFiltersPerPacket), true},
      {"unsubscribe filters beyond the limit", 0xa2, unsubscribe(kMaxTopicFiltersPerPacket + 1), false},
  };
  for (const auto& c : cases) {
    const auto result = decode(Frame{c.header, c.body}, V5);
    ASSERT_EQ(result.has_value(), c.accepted) << c.name;
    if (c.accepted) continue;
    EXPECT_EQ(result.error().reason, ImplementationSpecificError) << c.name;
    EXPECT_EQ(result.error().reply, Disconnect) << c.name;
  }
}

// A packet cut at any offset never decodes and never reads out of bounds.
TEST(Decode, RefusesEveryTruncation) {
  Connect connect;
  connect.version = V5;
  connect.clientID = "client";
  connect.properties.sessionExpiryInterval = 5;
  connect.properties.userProperties = {{"name", "wert"}};
  connect.properties.authenticationMethod = "m";
  connect.will = Will{"w/t", Payload("bye"), QoS::AtLeastOnce, true, {}};
  connect.will->properties.willDelayInterval = 3;
  connect.will->properties.correlationData = "corr";
  connect.username = "u";
  connect.password = "p";
  Subscribe subscribe{1, {{"a/b", {}}}, {}};
  subscribe.properties.subscriptionIdentifiers = {300};
  mqtt::Connack connack{false, ReasonCode::Success, {}};
  connack.properties.assignedClientIdentifier = "id";
  connack.properties.receiveMaximum = 10;

  const struct {
    Packet packet;
    ProtocolVersion version;
  } cases[] = {
      {connect, V5},
      {Connect{V311, true, 10, "c", Will{"t", Payload("p"), QoS::AtMostOnce, false, {}}, "u", "p", {}}, V311},
      {subscribe, V5},
      {connack, V5},
      {Unsuback{1, {ReasonCode::Success}, {}}, V5},
  };
  for (const auto& c : cases) {
    const auto whole = test::encoded(c.packet, c.version);
    std::string_view input = whole;
    FrameReader reader;
    const auto frame = reader.read(input);
    ASSERT_TRUE(frame && *frame);
    const Frame full = **frame;
    ASSERT_TRUE(decode(full, c.version));
    for (std::size_t length = 0; length < full.body.size(); ++length) {
      // A copy of exactly `length` bytes, so that ASan catches any read beyond.
      const std::string cut(full.body.substr(0, length));
      const auto result = decode(Frame{full.header, cut}, c.version);
      EXPECT_FALSE(result) << packetTypeName(full.type()) << " cut to " << length << " bytes";
    }
  }
}

}  // namespace
}  // namespace mqtt
