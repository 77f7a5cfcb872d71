// The broker's metric families against real clients: what each kind of
// connection and message adds to them.
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/metrics_text.hpp"
#include "broker_fixture.hpp"
#include "mqtt/core/hook.hpp"

namespace mqtt::test {
namespace {

std::string metricsOf(TestBroker& broker) {
  base::MetricsText out("t_");
  broker.broker().writeMetrics(out);
  return out.text();
}

// Whether the scrape holds the sample line, within kPatience (a connection's
// end is counted when its last task has run).
bool showsEventually(TestBroker& broker, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (metricsOf(broker).find("\n" + line + "\n") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Checks that the broker's scrape holds every sample line.
void expectSamples(TestBroker& broker, std::initializer_list<std::string_view> lines) {
  const std::string text = metricsOf(broker);
  for (const std::string_view line : lines)
    EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
}

struct Login : AllowAllHook {
  std::string_view id() const override { return "login"; }
  bool onConnectAuthenticate(const ClientInfo&, const Connect& c) override { return c.password == "richtig"; }
};

TEST(BrokerMetrics, ConnectionsByOutcome) {
  TestBroker broker({std::make_shared<Login>()});
  {
    PahoClient in(broker.uri(), "in");
    ASSERT_EQ(in.connect(loginOptions("u", "richtig")), 0);
    PahoClient out(broker.uri(), "out");
    EXPECT_EQ(out.connect(loginOptions("u", "falsch")), 5);
    RawClient early(broker.port());
    early.send(Pingreq{});  // anything before CONNECT breaks the rules
    EXPECT_TRUE(early.waitClosed());
    RawClient noID(broker.port(), ProtocolVersion::V31);
    auto ack = noID.connect(connectPacket("", ProtocolVersion::V31));
    ASSERT_TRUE(ack);
    EXPECT_NE(ack->reason, ReasonCode::Success);
    EXPECT_TRUE(noID.waitClosed());

    // The refused ones are closed; the one let in stays.
    EXPECT_TRUE(showsEventually(broker, "t_mqtt_connections_open{listener=\"tcp\"} 1"));
    expectSamples(broker, {
                              "t_mqtt_connections_accepted_total{listener=\"tcp\"} 1",
                              "t_mqtt_connections_refused_total{listener=\"tcp\",reason=\"login\"} 1",
                              "t_mqtt_connections_refused_total{listener=\"tcp\",reason=\"protocol\"} 2",
                              "t_mqtt_connections_refused_total{listener=\"tcp\",reason=\"certificate\"} 0",
                              "t_mqtt_tls_handshake_failures_total{listener=\"tcp\"} 0",
                          });
    in.disconnect();
  }
  EXPECT_TRUE(showsEventually(broker, "t_mqtt_connections_open{listener=\"tcp\"} 0"));
  // A client that was let in and later breaks the rules was not refused.
  {
    RawClient client(broker.port());
    Connect connect = connectPacket("later");
    connect.password = std::string("richtig");
    connect.username = std::string("u");
    ASSERT_TRUE(client.connect(connect));
    client.send(Connect(connect));
    EXPECT_TRUE(client.waitClosed());
  }
  EXPECT_TRUE(showsEventually(broker, "t_mqtt_connections_accepted_total{listener=\"tcp\"} 2"));
  expectSamples(broker, {"t_mqtt_connections_refused_total{listener=\"tcp\",reason=\"protocol\"} 2"});
}

// Messages by the QoS they came with; what an offline subscriber's full
// queue cannot take is counted as a queue-limit drop.
TEST(BrokerMetrics, MessagesByQoSAndQueueLimitDrops) {
  BrokerOptions options = TestBroker::fastOptions();
  options.maxQueuedMessages = 3;
  TestBroker broker({}, options);
  PahoOptions persistent;
  persistent.cleanSession = false;
  {
    PahoClient subscriber(broker.uri(), "slow");
    ASSERT_EQ(subscriber.connect(persistent), 0);
    ASSERT_EQ(subscriber.subscribe("q/#", 1), 1);
    subscriber.disconnect();
  }
  PahoClient publisher(broker.uri(), "pub");
  ASSERT_EQ(publisher.connect(), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(publisher.publish("q/x", "m" + std::to_string(i), 1), 0);
  ASSERT_EQ(publisher.publish("q/x", "zero", 0), 0);  // not kept for an offline client: no drop
  for (int i = 0; i < 2; ++i) ASSERT_EQ(publisher.publish("other", "two", 2), 0);
  EXPECT_TRUE(showsEventually(broker, "t_mqtt_messages_received_total{qos=\"2\"} 2"));
  expectSamples(broker, {
                            "t_mqtt_messages_received_total{qos=\"0\"} 1",
                            "t_mqtt_messages_received_total{qos=\"1\"} 5",
                            "t_mqtt_queue_limit_drops_total 2",
                        });
}

}  // namespace
}  // namespace mqtt::test
