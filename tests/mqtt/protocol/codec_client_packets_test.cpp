// Packets exactly as real clients (mosquitto_pub, mosquitto_sub, python3-paho-mqtt)
// sent them in MQTT 3.1, 3.1.1 and 5; recorded by fixtures/capture_client_packets.py.

#include <gtest/gtest.h>

#include <string>

#include "mqtt/protocol/codec_test_util.hpp"
#include "mqtt/protocol/packet_codec.hpp"

namespace mqtt {
namespace {

struct ClientPacket {
  const char* client;
  int version;
  const char* hex;
};

const ClientPacket kClientPackets[] = {
#include "mqtt/protocol/client_packets.inc"
};

TEST(ClientPackets, DecodeAndEncodeToTheSameSize) {
  ASSERT_GT(std::size(kClientPackets), 40u);
  for (const auto& c : kClientPackets) {
    const auto version = static_cast<ProtocolVersion>(c.version);
    const auto wire = test::bytes(c.hex);
    const auto decoded = test::decodeAll(wire, version);
    ASSERT_FALSE(decoded.error) << c.client << " " << c.hex << ": " << decoded.error->message;
    ASSERT_EQ(decoded.packets.size(), 1u) << c.client;
    const auto& packet = decoded.packets.front();
    if (const auto* connect = std::get_if<Connect>(&packet)) {
      EXPECT_EQ(connect->version, version) << c.client;
    }
    // Our encoding may order properties differently, but never differs in size
    // or meaning.
    const auto again = test::encoded(packet, version);
    EXPECT_EQ(again.size(), wire.size()) << c.client << " " << c.hex;
    const auto redecoded = test::decodeAll(again, version);
    ASSERT_EQ(redecoded.packets.size(), 1u) << c.client;
    EXPECT_EQ(redecoded.packets.front(), packet) << c.client << " " << c.hex;
  }
}

const ClientPacket& find(std::string_view client, std::string_view hexPrefix) {
  for (const auto& c : kClientPackets)
    if (client == c.client && std::string_view(c.hex).starts_with(hexPrefix)) return c;
  ADD_FAILURE() << "no fixture " << client << " " << hexPrefix;
  return kClientPackets[0];
}

Packet decodeFixture(const ClientPacket& c) {
  const auto decoded = test::decodeAll(test::bytes(c.hex), static_cast<ProtocolVersion>(c.version));
  return decoded.packets.empty() ? Packet{} : decoded.packets.front();
}

TEST(ClientPackets, FieldsAreWhatTheClientsWereAskedToSend) {
  const auto connect31 = std::get<Connect>(decodeFixture(find("mosquitto_pub V3 qos1 user will", "10")));
  EXPECT_EQ(connect31.version, ProtocolVersion::V31);
  EXPECT_EQ(connect31.clientID, "pub3");
  EXPECT_EQ(connect31.username, "tracker");
  EXPECT_EQ(connect31.password, "geheim");
  ASSERT_TRUE(connect31.will);
  EXPECT_EQ(connect31.will->topic, "geraete/123/status");
  EXPECT_EQ(connect31.will->payload, Payload("offline"));
  EXPECT_EQ(connect31.will->qos, QoS::AtLeastOnce);
  EXPECT_TRUE(connect31.will->retain);

  const auto publish = std::get<Publish>(decodeFixture(find("mosquitto_pub V4 qos1 user will", "33")));
  EXPECT_EQ(publish.topic, "geraete/123/pos");
  EXPECT_EQ(publish.payload, Payload("{\"lat\":52.5}"));
  EXPECT_EQ(publish.qos, QoS::AtLeastOnce);
  EXPECT_TRUE(publish.retain);

  const auto persistent = std::get<Connect>(decodeFixture(find("mosquitto_sub V4", "10")));
  EXPECT_FALSE(persistent.cleanStart);

  const auto connect5 = std::get<Connect>(decodeFixture(find("mosquitto_pub V5 properties", "10")));
  EXPECT_EQ(connect5.properties.sessionExpiryInterval, 3600u);
  EXPECT_EQ(connect5.properties.receiveMaximum, 20);
  EXPECT_EQ(connect5.properties.userProperties, (std::vector<UserProperty>{{"flotte", "nord"}}));

  const auto publish5 = std::get<Publish>(decodeFixture(find("mosquitto_pub V5 properties", "32")));
  EXPECT_EQ(publish5.properties.messageExpiryInterval, 60u);
  EXPECT_EQ(publish5.properties.contentType, "application/json");
  EXPECT_EQ(publish5.properties.responseTopic, "antwort/9");
  EXPECT_EQ(publish5.properties.correlationData, "abc");
  EXPECT_EQ(publish5.properties.payloadFormatIndicator, 1);
  EXPECT_EQ(publish5.properties.userProperties, (std::vector<UserProperty>{{"k", "v"}}));

  const auto disconnect5 = std::get<Disconnect>(decodeFixture(find("mosquitto_pub V5 properties", "e0")));
  EXPECT_EQ(disconnect5.properties.sessionExpiryInterval, 0u);

  const auto subscribe = std::get<Subscribe>(decodeFixture(find("paho V5", "82")));
  ASSERT_EQ(subscribe.entries.size(), 2u);
  EXPECT_EQ(subscribe.entries[0].filter, "geraete/+/pos");
  EXPECT_EQ(subscribe.entries[1].options.qos, QoS::ExactlyOnce);
}

}  // namespace
}  // namespace mqtt
