// Encoding and decoding agree for every packet type in every protocol version,
// and the bytes are those the MQTT standard lays out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/protocol/codec_test_util.hpp"
#include "mqtt/protocol/packet_codec.hpp"

namespace mqtt {
namespace {

using test::bytes;
using test::encoded;
using test::hex;

Properties allConnectProperties() {
  Properties p;
  p.sessionExpiryInterval = 3600;
  p.receiveMaximum = 20;
  p.maximumPacketSize = 1 << 20;
  p.topicAliasMaximum = 10;
  p.requestResponseInformation = 1;
  p.requestProblemInformation = 0;
  p.userProperties = {{"flotte", "nord"}, {"flotte", "süd"}, {"", ""}};
  p.authenticationMethod = "SCRAM-SHA-1";
  p.authenticationData = std::string("\0\1\2", 3);
  return p;
}

Properties allWillProperties() {
  Properties p;
  p.payloadFormatIndicator = 1;
  p.messageExpiryInterval = 86400;
  p.contentType = "text/plain";
  p.responseTopic = "antwort/1";
  p.correlationData = std::string("\xff\x00", 2);
  p.willDelayInterval = 30;
  p.userProperties = {{"a", "b"}};
  return p;
}

Properties allConnackProperties() {
  Properties p;
  p.sessionExpiryInterval = 0xFFFFFFFF;
  p.receiveMaximum = 1024;
  p.maximumQoS = 1;
  p.retainAvailable = 1;
  p.maximumPacketSize = 268435460;
  p.assignedClientIdentifier = "auto-1";
  p.topicAliasMaximum = 65535;
  p.reasonString = "ok";
  p.userProperties = {{"x", "y"}};
  p.wildcardSubscriptionAvailable = 1;
  p.subscriptionIdentifierAvailable = 1;
  p.sharedSubscriptionAvailable = 0;
  p.serverKeepAlive = 120;
  p.responseInformation = "antwort/";
  p.serverReference = "other:1883";
  p.authenticationMethod = "m";
  p.authenticationData = "d";
  return p;
}

Properties allPublishProperties() {
  Properties p;
  p.payloadFormatIndicator = 0;
  p.messageExpiryInterval = 60;
  p.topicAlias = 7;
  p.responseTopic = "r/1";
  p.correlationData = "c";
  p.userProperties = {{"k", "v"}, {"k", "w"}};
  p.subscriptionIdentifiers = {1, 127, 128, 16383, 16384, 268435455};
  p.contentType = "application/json";
  return p;
}

Properties reasonOnly(std::string text) {
  Properties p;
  p.reasonString = std::move(text);
  p.userProperties = {{"grund", "test"}};
  return p;
}

// Packets that every version can carry completely.
std::vector<Packet> commonPackets(ProtocolVersion version) {
  Connect full;
  full.version = version;
  full.cleanStart = false;
  full.keepAlive = 65535;
  full.clientID = "tracker-ü-1";
  full.will = Will{"geraete/1/status", Payload("offline"), QoS::ExactlyOnce, true, {}};
  full.username = "benutzer";
  full.password = std::string("pa\0ss", 5);
  Connect minimal;
  minimal.version = version;
  minimal.clientID = "c";
  Connect anonymous;
  anonymous.version = version;
  anonymous.clientID = "c";
  anonymous.will = Will{"w", Payload(), QoS::AtMostOnce, false, {}};
  anonymous.username = "";

  std::vector<Packet> packets = {
      full,
      minimal,
      anonymous,
      Connack{false, ReasonCode::Success, {}},
      Connack{version != ProtocolVersion::V31, ReasonCode::Success, {}},
      Connack{false, ReasonCode::UnsupportedProtocolVersion, {}},
      Connack{false, ReasonCode::ClientIdentifierNotValid, {}},
      Connack{false, ReasonCode::ServerUnavailable, {}},
      Connack{false, ReasonCode::BadUserNameOrPassword, {}},
      Connack{false, ReasonCode::NotAuthorized, {}},
      Publish{"a", Payload(), QoS::AtMostOnce, false, false, 0, {}},
      Publish{"geraete/123/pos", Payload("{\"lat\":1}"), QoS::AtLeastOnce, true, true, 1, {}},
      Publish{"/", Payload(std::string(70000, 'x')), QoS::ExactlyOnce, false, false, 65535, {}},
      Publish{"$SYS/broker/uptime", Payload(std::string("\0\1", 2)), QoS::AtMostOnce, true, false, 0, {}},
      Puback{1, ReasonCode::Success, {}},
      Pubrec{2, ReasonCode::Success, {}},
      Pubrel{3, ReasonCode::Success, {}},
      Pubcomp{65535, ReasonCode::Success, {}},
      Subscribe{10,
                {{"a/+/c", {QoS::AtMostOnce}}, {"#", {QoS::AtLeastOnce}}, {"$SYS/#", {QoS::ExactlyOnce}}},
                {}},
      Suback{10, {ReasonCode::GrantedQoS0, ReasonCode::GrantedQoS1, ReasonCode::GrantedQoS2,
                  ReasonCode::UnspecifiedError}, {}},
      Unsubscribe{11, {"a/+/c", "#"}, {}},
      Pingreq{},
      Pingresp{},
      Disconnect{},
  };
  if (version != ProtocolVersion::V5) packets.push_back(Unsuback{11, {}, {}});
  return packets;
}

// Packets that use what only MQTT 5 has.
std::vector<Packet> mqtt5Packets() {
  Connect connect;
  connect.version = ProtocolVersion::V5;
  connect.clientID = "";
  connect.properties = allConnectProperties();
  connect.will = Will{"geraete/1/status", Payload("weg"), QoS::AtLeastOnce, false, allWillProperties()};
  connect.password = "ohne-benutzername";

  SubscribeOptions all{QoS::ExactlyOnce, true, true, RetainHandling::DoNotSend};
  SubscribeOptions onNew{QoS::AtLeastOnce, false, false, RetainHandling::SendOnNewSubscribe};
  Properties subscriptionID;
  subscriptionID.subscriptionIdentifiers = {268435455};
  subscriptionID.userProperties = {{"u", "v"}};

  Publish aliasOnly{"", Payload("p"), QoS::AtLeastOnce, false, false, 9, {}};
  aliasOnly.properties.topicAlias = 1;

  return {
      connect,
      Connack{true, ReasonCode::Success, allConnackProperties()},
      Connack{false, ReasonCode::QoSNotSupported, reasonOnly("nein")},
      Connack{false, ReasonCode::MalformedPacket, {}},
      Publish{"t", Payload("x"), QoS::ExactlyOnce, true, true, 4711, allPublishProperties()},
      aliasOnly,
      Puback{1, ReasonCode::NoMatchingSubscribers, {}},
      Puback{1, ReasonCode::QuotaExceeded, reasonOnly("voll")},
      Puback{1, ReasonCode::Success, reasonOnly("leer")},
      Pubrec{2, ReasonCode::PayloadFormatInvalid, {}},
      Pubrel{3, ReasonCode::PacketIdentifierNotFound, reasonOnly("weg")},
      Pubcomp{4, ReasonCode::PacketIdentifierNotFound, {}},
      Subscribe{5, {{"$share/gruppe/a/#", onNew}, {"a/b", all}}, subscriptionID},
      Suback{5, {ReasonCode::TopicFilterInvalid, ReasonCode::SharedSubscriptionsNotSupported,
                 ReasonCode::WildcardSubscriptionsNotSupported, ReasonCode::GrantedQoS2}, reasonOnly("s")},
      Unsubscribe{6, {"a"}, reasonOnly("ignored-but-user-properties-kept")},
      Unsuback{6, {ReasonCode::Success, ReasonCode::NoSubscriptionExisted}, reasonOnly("u")},
      Disconnect{ReasonCode::SessionTakenOver, {}},
      Disconnect{ReasonCode::DisconnectWithWillMessage, [] {
                   Properties p = reasonOnly("tschüss");
                   p.sessionExpiryInterval = 0;
                   p.serverReference = "x";
                   return p;
                 }()},
      Auth{},
      Auth{ReasonCode::ContinueAuthentication, [] {
             Properties p = reasonOnly("a");
             p.authenticationMethod = "SCRAM-SHA-1";
             p.authenticationData = "daten";
             return p;
           }()},
  };
}

// The properties that UNSUBSCRIBE cannot carry are left out by the encoder.
Packet withoutInadmissibleProperties(Packet packet) {
  if (auto* unsubscribe = std::get_if<Unsubscribe>(&packet)) unsubscribe->properties.reasonString.reset();
  return packet;
}

void expectRoundTrip(const std::vector<Packet>& packets, ProtocolVersion version) {
  std::string stream;
  for (const auto& packet : packets) {
    const auto bytes = encoded(packet, version);
    EXPECT_EQ(encodedSize(packet, version), bytes.size()) << packetTypeName(packetType(packet));
    stream += bytes;
  }
  const auto decoded = test::decodeAll(stream, version);
  ASSERT_FALSE(decoded.error) << decoded.error->message;
  ASSERT_FALSE(decoded.incomplete);
  ASSERT_EQ(decoded.packets.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i)
    EXPECT_EQ(decoded.packets[i], withoutInadmissibleProperties(packets[i]))
        << "packet " << i << " " << packetTypeName(packetType(packets[i]));
}

class RoundTrip : public ::testing::TestWithParam<ProtocolVersion> {};

TEST_P(RoundTrip, EveryPacketTypeSurvivesEncodeAndDecode) { expectRoundTrip(commonPackets(GetParam()), GetParam()); }

INSTANTIATE_TEST_SUITE_P(AllVersions, RoundTrip,
                         ::testing::Values(ProtocolVersion::V31, ProtocolVersion::V311, ProtocolVersion::V5),
                         [](const auto& info) { return "Level" + std::to_string(static_cast<int>(info.param)); });

TEST(RoundTripMqtt5, PropertiesReasonCodesAndOptionsSurvive) {
  expectRoundTrip(mqtt5Packets(), ProtocolVersion::V5);
}

// Exact bytes, as laid out by the MQTT standard.
struct ExactCase {
  const char* name;
  Packet packet;
  ProtocolVersion version;
  const char* bytes;
};

TEST(Encode, WritesTheBytesTheStandardLaysOut) {
  Connect connect311;
  connect311.version = ProtocolVersion::V311;
  connect311.keepAlive = 60;
  connect311.clientID = "ab";
  Connect connect31 = connect311;
  connect31.version = ProtocolVersion::V31;
  Connect connect5 = connect311;
  connect5.version = ProtocolVersion::V5;
  connect5.properties.sessionExpiryInterval = 10;
  Publish alias{"", Payload("x"), QoS::AtMostOnce, false, false, 0, {}};
  alias.properties.topicAlias = 258;

  const ExactCase cases[] = {
      {"connect 3.1.1", connect311, ProtocolVersion::V311, "10 0e 0004 'MQTT' 04 02 003c 0002 'ab'"},
      {"connect 3.1", connect31, ProtocolVersion::V31, "10 10 0006 'MQIsdp' 03 02 003c 0002 'ab'"},
      {"connect 5", connect5, ProtocolVersion::V5, "10 14 0004 'MQTT' 05 02 003c 05 11 0000000a 0002 'ab'"},
      {"connack 3.1.1 refused login", Connack{false, ReasonCode::BadUserNameOrPassword, {}},
       ProtocolVersion::V311, "20 02 00 04"},
      {"connack 3.1.1 not authorized", Connack{false, ReasonCode::NotAuthorized, {}}, ProtocolVersion::V311,
       "20 02 00 05"},
      {"connack 3.1.1 session present", Connack{true, ReasonCode::Success, {}}, ProtocolVersion::V311,
       "20 02 01 00"},
      {"connack 3.1 has no session present", Connack{true, ReasonCode::Success, {}}, ProtocolVersion::V31,
       "20 02 00 00"},
      {"connect is written in its own version", connect31, ProtocolVersion::V5,
       "10 10 0006 'MQIsdp' 03 02 003c 0002 'ab'"},
      {"connack 3.1.1 without equivalent", Connack{false, ReasonCode::ServerBusy, {}}, ProtocolVersion::V311,
       "20 02 00 03"},
      {"connack 5 refused login", Connack{false, ReasonCode::BadUserNameOrPassword, {}}, ProtocolVersion::V5,
       "20 03 00 86 00"},
      {"publish qos 1 retain dup", Publish{"a/b", Payload("hi"), QoS::AtLeastOnce, true, true, 0x1234, {}},
       ProtocolVersion::V311, "3b 09 0003 'a/b' 1234 'hi'"},
      {"publish 5 empty properties", Publish{"a", Payload(), QoS::AtMostOnce, false, false, 0, {}},
       ProtocolVersion::V5, "30 04 0001 'a' 00"},
      {"publish 5 topic alias", alias, ProtocolVersion::V5, "30 07 0000 03 23 0102 'x'"},
      {"puback 3.1.1 drops the reason", Puback{7, ReasonCode::QuotaExceeded, reasonOnly("x")},
       ProtocolVersion::V311, "40 02 0007"},
      {"puback 5 success is short", Puback{7, ReasonCode::Success, {}}, ProtocolVersion::V5, "40 02 0007"},
      {"puback 5 reason without properties", Puback{7, ReasonCode::NoMatchingSubscribers, {}},
       ProtocolVersion::V5, "40 03 0007 10"},
      {"pubrel flags", Pubrel{7, ReasonCode::Success, {}}, ProtocolVersion::V311, "62 02 0007"},
      {"subscribe 3.1.1", Subscribe{1, {{"a/#", {QoS::ExactlyOnce, true, true, RetainHandling::DoNotSend}}}, {}},
       ProtocolVersion::V311, "82 08 0001 0003 'a/#' 02"},
      {"subscribe 5 options", Subscribe{1, {{"a/#", {QoS::AtLeastOnce, true, true, RetainHandling::DoNotSend}}}, {}},
       ProtocolVersion::V5, "82 09 0001 00 0003 'a/#' 2d"},
      {"suback 3.1.1 failure is 0x80", Suback{1, {ReasonCode::NotAuthorized, ReasonCode::GrantedQoS1}, {}},
       ProtocolVersion::V311, "90 04 0001 80 01"},
      {"suback 5 keeps the reason", Suback{1, {ReasonCode::NotAuthorized}, {}}, ProtocolVersion::V5,
       "90 04 0001 00 87"},
      {"unsubscribe", Unsubscribe{2, {"a"}, {}}, ProtocolVersion::V311, "a2 05 0002 0001 'a'"},
      {"unsuback 3.1.1 has no reasons", Unsuback{2, {ReasonCode::Success}, {}}, ProtocolVersion::V311,
       "b0 02 0002"},
      {"unsuback 5", Unsuback{2, {ReasonCode::NoSubscriptionExisted}, {}}, ProtocolVersion::V5,
       "b0 04 0002 00 11"},
      {"pingreq", Pingreq{}, ProtocolVersion::V311, "c0 00"},
      {"pingresp", Pingresp{}, ProtocolVersion::V5, "d0 00"},
      {"disconnect 3.1.1", Disconnect{ReasonCode::ServerShuttingDown, {}}, ProtocolVersion::V311, "e0 00"},
      {"disconnect 5 normal", Disconnect{}, ProtocolVersion::V5, "e0 00"},
      {"disconnect 5 taken over", Disconnect{ReasonCode::SessionTakenOver, {}}, ProtocolVersion::V5, "e0 01 8e"},
      {"auth 5 success", Auth{}, ProtocolVersion::V5, "f0 00"},
      {"connack 5 with reason string", Connack{false, ReasonCode::NotAuthorized, reasonOnly("n")},
       ProtocolVersion::V5, "20 15 00 87 12 1f 0001 'n' 26 0005 'grund' 0004 'test'"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encoded(c.packet, c.version)), hex(bytes(c.bytes))) << c.name;
}

TEST(Encode, LongRemainingLengthsUseFourBytes) {
  // 2,097,152 bytes of body need the fourth length byte.
  Publish big{"t", Payload(std::string(2'097'152 - 3, 'x')), QoS::AtMostOnce, false, false, 0, {}};
  const auto out = encoded(big, ProtocolVersion::V311);
  EXPECT_EQ(hex(out.substr(0, 5)), "3080808001");
  EXPECT_EQ(out.size(), 1 + 4 + 2'097'152u);
}

TEST(Encode, RefusesWhatCannotBeEncodedAndLeavesTheBufferAlone) {
  const Packet tooLongTopic = Publish{std::string(65536, 'a'), Payload(), QoS::AtMostOnce, false, false, 0, {}};
  Properties longUser;
  longUser.userProperties = {{"k", std::string(65536, 'v')}};
  const Packet tooLongProperty = Disconnect{ReasonCode::UnspecifiedError, longUser};
  const Packet tooLongPassword = Connect{ProtocolVersion::V311, true, 0, "c", {}, "u", std::string(65536, 'p'), {}};
  const struct {
    const char* name;
    Packet packet;
    ProtocolVersion version;
  } cases[] = {
      {"topic of 65536 bytes", tooLongTopic, ProtocolVersion::V311},
      {"user property value of 65536 bytes", tooLongProperty, ProtocolVersion::V5},
      {"password of 65536 bytes", tooLongPassword, ProtocolVersion::V311},
      {"AUTH before MQTT 5", Auth{}, ProtocolVersion::V311},
  };
  for (const auto& c : cases) {
    std::string out = "vorher";
    EXPECT_FALSE(encode(c.packet, c.version, out)) << c.name;
    EXPECT_EQ(out, "vorher") << c.name;
    EXPECT_FALSE(encodedSize(c.packet, c.version)) << c.name;
  }
}

TEST(Payload, CopiesShareOneBufferAndCompareByContent) {
  const Payload a("nachricht");
  const Payload b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(a.view().data(), b.view().data());
  EXPECT_EQ(a, Payload(std::string("nachricht")));
  EXPECT_NE(a, Payload("andere"));
  EXPECT_TRUE(Payload().empty());
  EXPECT_EQ(Payload(""), Payload());
}

TEST(ReplyPacket, FollowsTheErrorsReply) {
  EXPECT_FALSE(replyPacket(DecodeError{ReasonCode::MalformedPacket, ErrorReply::None, ProtocolVersion::V311, ""}));
  EXPECT_EQ(replyPacket(DecodeError{ReasonCode::ProtocolError, ErrorReply::Disconnect, ProtocolVersion::V5, ""}),
            Packet(Disconnect{ReasonCode::ProtocolError, {}}));
  EXPECT_EQ(replyPacket(DecodeError{ReasonCode::UnsupportedProtocolVersion, ErrorReply::Connack,
                                    ProtocolVersion::V311, ""}),
            Packet(Connack{false, ReasonCode::UnsupportedProtocolVersion, {}}));
}

}  // namespace
}  // namespace mqtt
