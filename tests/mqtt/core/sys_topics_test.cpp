// The $SYS statistics: what each value is made of, and that publishing puts
// them all out as retained messages below $SYS/broker/.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core_parts.hpp"
#include "mqtt/core/session_store.hpp"
#include "mqtt/core/sys_topics.hpp"
#include "mqtt/core/version.hpp"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// The first fields describe the broker's state and the time; expected names only the values that
// the row is about.
struct SysCase {
  const char* name;
  std::uint64_t clientsConnected;
  int sessions;
  std::array<std::uint64_t, 3> receivedByQoS;
  int connections;
  unsigned networkThreads;
  // May be negative, which puts the present before the start.
  std::chrono::seconds sinceStart;
  std::map<std::string, std::string> expected;
};

// Disconnected clients are sessions less connected clients: 5 - 2 = 3, while 1 - 3 shows as 0,
// where plain unsigned arithmetic would wrap to a huge number. Received messages add up over QoS:
// 4 + 5 + 6 = 15. Threads are connections plus network threads plus one: 3 + 2 + 1 = 6.
const std::vector<SysCase> kCases = {
    {"sessions beyond the connected clients are disconnected ones", 2, 5, {0, 0, 0}, 2, 1, 0s,
     {{"clients/connected", "2"}, {"clients/disconnected", "3"}, {"uptime", "0"}, {"system/threads", "4"}}},
    {"a client counted before its session exists makes none negative", 3, 1, {0, 0, 0}, 0, 2, 5s,
     {{"clients/connected", "3"}, {"clients/disconnected", "0"}, {"uptime", "5"}, {"system/threads", "3"}}},
    {"messages received over every QoS", 0, 0, {4, 5, 6}, 3, 2, 90s,
     {{"messages/received", "15"}, {"clients/disconnected", "0"}, {"uptime", "90"}, {"system/threads", "6"}}},
    {"a clock set back shows no negative uptime", 0, 0, {1, 0, 0}, 0, 1, -30s,
     {{"messages/received", "1"}, {"uptime", "0"}, {"system/threads", "2"}}},
};

TEST(SysTopics, ValuesAreMadeOfTheBrokersState) {
  // A fixed start on a whole second lets the time values be compared as exact text.
  const std::chrono::system_clock::time_point started{std::chrono::seconds(1'700'000'000)};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::RouterParts parts;
    SessionStore sessions(SessionLimits{}, parts.subscriptions, started);
    ConnectionRegistry connections;
    SysTopics sys(parts.stats, sessions, parts.retained, parts.subscriptions, connections, parts.router, started, 60s);

    parts.stats.clientsConnected = c.clientsConnected;
    for (std::size_t qos = 0; qos < 3; ++qos) parts.stats.messagesReceived[qos] = c.receivedByQoS[qos];
    // Sessions are opened without a connection and do not touch the counter set above, so the two
    // numbers can disagree as the second row needs.
    for (int i = 0; i < c.sessions; ++i) sessions.open("client-" + std::to_string(i), true, nullptr, nullptr);
    std::vector<std::shared_ptr<test::RecordingConnection>> live;
    for (int i = 0; i < c.connections; ++i) {
      live.push_back(std::make_shared<test::RecordingConnection>(nullptr, ProtocolVersion::V5));
      connections.add(live.back());
    }

    // Time is handed to values(), so an uptime of 90 seconds needs no waiting.
    const auto now = started + c.sinceStart;
    std::map<std::string, std::string> values;
    // emplace() drops a repeated name, so a duplicate would leave the map smaller than
    // kValueCount.
    for (const auto& value : sys.values(now, c.networkThreads)) values.emplace(value.name, value.text);
    EXPECT_EQ(values.size(), SysTopics::kValueCount) << "every name once";
    // Looking up a missing name yields an empty text, so the comparison fails and names the value.
    for (const auto& [name, text] : c.expected) EXPECT_EQ(values[name], text) << name;
    EXPECT_EQ(values["started"], "1700000000");
    // Only the uptime is held at 0 when the clock runs back: with -30 s the time itself is still
    // 1699999970.
    EXPECT_EQ(values["time"], std::to_string(1'700'000'000 + c.sinceStart.count()));
    EXPECT_EQ(values["version"], brokerVersion());
  }
}

TEST(SysTopics, PublishesEveryValueRetainedBelowSysBroker) {
  test::RouterParts parts;
  SessionStore sessions(SessionLimits{}, parts.subscriptions, std::chrono::system_clock::now());
  ConnectionRegistry connections;
  SysTopics sys(parts.stats, sessions, parts.retained, parts.subscriptions, connections, parts.router,
                std::chrono::system_clock::now(), 60s);
  // A number set by hand shows that the counter reaches its own topic unchanged.
  parts.stats.bytesReceived = 1234;

  sys.publish(2);

  // The filter spells out $SYS because in MQTT a leading wildcard does not match topics that begin
  // with a dollar sign.
  const auto published = parts.retained.matching("$SYS/broker/#");
  EXPECT_EQ(published.size(), SysTopics::kValueCount);
  for (const auto& message : published) {
    EXPECT_EQ(message->publish.qos, QoS::AtMostOnce) << message->publish.topic;
    EXPECT_TRUE(message->publish.retain) << message->publish.topic;
  }
  EXPECT_EQ(parts.retainedPayload("$SYS/broker/load/bytes/received"), "1234");
  EXPECT_EQ(parts.retainedPayload("$SYS/broker/version"), brokerVersion());
  // The statistics count themselves once published.
  sys.publish(2);
  // Nothing else is published here, so after the first round the store holds one message per
  // value, and the second round reports that number.
  EXPECT_EQ(parts.retainedPayload("$SYS/broker/retained"), std::to_string(SysTopics::kValueCount));
}

}  // namespace
}  // namespace mqtt
