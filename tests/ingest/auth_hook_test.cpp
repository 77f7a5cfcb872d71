// The trackers' login check: one configured user name and password, compared
// as raw bytes; the access check allows everything.
#include "ingest/auth_hook.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mqtt/core/hook.hpp"
#include "mqtt/protocol/packet.hpp"

namespace rovelog {
namespace {

constexpr const char* kUser = "fmc003";
constexpr const char* kPass = "Geheim-42";

mqtt::Connect connectWith(std::optional<std::string> user, std::optional<std::string> pass,
                          mqtt::ProtocolVersion version = mqtt::ProtocolVersion::V311) {
  mqtt::Connect c;
  c.version = version;
  c.clientID = "tracker-1";
  c.username = std::move(user);
  c.password = std::move(pass);
  return c;
}

mqtt::ClientInfo clientInfo(std::string id, std::string listener, std::string remote, bool tls = false) {
  mqtt::ClientInfo info;
  info.id = std::move(id);
  info.listener = std::move(listener);
  info.remote = std::move(remote);
  info.tls = tls;
  return info;
}

TEST(CredentialAuthHook, ComparesUserNameAndPasswordByteForByte) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> pass;
    bool accepted;
  };
  const Case cases[] = {
      {"both correct", kUser, kPass, true},
      {"password in other letter case", kUser, "geheim-42", false},
      {"password all upper case", kUser, "GEHEIM-42", false},
      {"password one byte more", kUser, "Geheim-421", false},
      {"password one byte less", kUser, "Geheim-4", false},
      {"password with a trailing NUL", kUser, std::string(kPass) + std::string(1, '\0'), false},
      {"password with a leading blank", kUser, std::string(" ") + kPass, false},
      {"user name with a trailing blank", "fmc003 ", kPass, false},
      {"user name in other letter case", "FMC003", kPass, false},
      {"user name one byte less", "fmc00", kPass, false},
      {"swapped", kPass, kUser, false},
      {"both wrong", "x", "y", false},
      {"no user name", std::nullopt, kPass, false},
      {"no password", kUser, std::nullopt, false},
      {"neither", std::nullopt, std::nullopt, false},
      {"empty user name", "", kPass, false},
      {"empty password", kUser, "", false},
      {"empty both", "", "", false},
  };
  CredentialAuthHook hook(kUser, kPass);
  const mqtt::ClientInfo client = clientInfo("tracker-1", "tls", "127.0.0.1:50000", true);
  for (const Case& c : cases) {
    EXPECT_EQ(hook.onConnectAuthenticate(client, connectWith(c.user, c.pass)), c.accepted) << c.name;
  }
}

TEST(CredentialAuthHook, ProtocolVersionClientIDListenerAndTLSPlayNoPart) {
  CredentialAuthHook hook(kUser, kPass);
  const mqtt::ProtocolVersion versions[] = {mqtt::ProtocolVersion::V31, mqtt::ProtocolVersion::V311,
                                            mqtt::ProtocolVersion::V5};
  const mqtt::ClientInfo clients[] = {
      clientInfo("", "tcp", "127.0.0.1:1"),
      clientInfo(kUser, "tls", "[::1]:2", true),
  };
  for (const auto version : versions) {
    for (const auto& client : clients) {
      EXPECT_TRUE(hook.onConnectAuthenticate(client, connectWith(kUser, kPass, version)));
      EXPECT_FALSE(hook.onConnectAuthenticate(client, connectWith(kUser, "falsch", version)));
    }
  }
}

TEST(CredentialAuthHook, NonAsciiAndBinaryPasswordsCompareAsBytes) {
  const std::string binary("a\0b\xff", 4);
  CredentialAuthHook hook("gerät", binary);
  const mqtt::ClientInfo client;
  EXPECT_TRUE(hook.onConnectAuthenticate(client, connectWith("gerät", binary)));
  // The same letter, decomposed (a + combining diaeresis): not normalised.
  EXPECT_FALSE(hook.onConnectAuthenticate(client, connectWith("gera\xcc\x88t", binary)));
  EXPECT_FALSE(hook.onConnectAuthenticate(client, connectWith("gerät", std::string("a\0b\xfe", 4))));
  EXPECT_FALSE(hook.onConnectAuthenticate(client, connectWith("gerät", "a")));
}

TEST(CredentialAuthHook, AccessCheckAllowsEveryClientTopicAndDirection) {
  CredentialAuthHook hook(kUser, kPass);
  mqtt::ClientInfo other = clientInfo("other", "tcp", "127.0.0.1:3");
  other.username = "someone";
  const mqtt::ClientInfo clients[] = {mqtt::ClientInfo{}, other};
  const char* topics[] = {"356307042441013/data", "123456789012345/data", "#", "+/x", "", "$SYS/broker/uptime"};
  for (const auto& client : clients)
    for (const char* topic : topics)
      for (const bool write : {true, false}) EXPECT_TRUE(hook.onACLCheck(client, topic, write)) << topic;
}

TEST(CredentialAuthHook, DeclaresOnlyConnectAuthenticationAndAccessCheck) {
  CredentialAuthHook hook(kUser, kPass);
  EXPECT_EQ(hook.id(), "credential-auth");
  EXPECT_TRUE(hook.provides(mqtt::HookEvent::ConnectAuthenticate));
  EXPECT_TRUE(hook.provides(mqtt::HookEvent::ACLCheck));
  EXPECT_FALSE(hook.provides(mqtt::HookEvent::Publish));
  EXPECT_TRUE(hook.init().has_value());

  // The publish event keeps the default: the packet passes unchanged.
  mqtt::Publish pk;
  pk.topic = "a/b";
  pk.payload = mqtt::Payload("x");
  pk.qos = mqtt::QoS::AtLeastOnce;
  pk.packetID = 7;
  const auto out = hook.onPublish({}, pk);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, pk);
}

TEST(ConstantTimeEqual, EqualOnlyForSameLengthAndBytes) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {std::string("\0", 1), "", false},
      {std::string("a\0", 2), std::string("a\0", 2), true},
      {"\xff", "\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace rovelog
