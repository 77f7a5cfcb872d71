// Vetoes against real connections: what a client hears when a hook refuses
// its publish (MQTT 5: 0x87 for QoS 1 and 2, nothing for QoS 0; MQTT 3.1.1:
// the connection closes), its subscription (0x87, 3.1.1: 0x80) or its
// CONNECT (0x87, 3.1.1: 5); that a refused publish reaches no hook and no
// subscriber; the counts and log lines. Then the identity a TLS client's
// certificate gives it, and the close of the clients an order names.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/metrics_text.hpp"
#include "broker_fixture.hpp"
#include "mqtt/core/hook.hpp"

namespace mqtt::test {
namespace {

// Clients whose id begins with "limited" may use "own/..." only; the client
// "banned" is not let in. Counts the publishes that reach it as a publish hook.
class LimitingHook : public AllowAllHook {
 public:
  // The id is fixed, and the rest of the class rests on AllowAllHook: whatever is not overridden
  // below is allowed, so a refusal in these tests comes from one of the two vetoes here.
  std::string_view id() const override { return "limiting"; }
  bool provides(HookEvent) const override { return true; }
  // The client is recorded before the decision, so seen() also lists the refused ones. A returned
  // text refuses the connect and ends up in the log as the cause ("ursache=gesperrt"); nullopt
  // lets the client in.
  std::optional<std::string> onConnectVeto(const ClientInfo& client) override {
    {
      // The lock covers the push alone; the id check below reads only the caller's object.
      std::lock_guard lock(mutex_);
      seen_.push_back(client);
    }
    if (client.id == "banned") return "gesperrt";
    return std::nullopt;
  }
  // True means refused. The use is ignored, so one rule serves publishes and subscriptions: for
  // "limited-publisher", "other/data" gives true and "own/data" false. A filter is compared as
  // plain text, so "#" is refused although it would also cover "own/...". Other ids, such as
  // "watcher", are never refused.
  bool onTopicVeto(const ClientInfo& client, std::string_view topic, TopicUse) override {
    return client.id.starts_with("limited") && !topic.starts_with("own/");
  }
  // Runs only for publishes that passed the topic veto, which is what the counter is there to
  // prove. The packet goes on unchanged.
  base::Result<Publish> onPublish(const ClientInfo&, Publish packet) override {
    ++published;
    return packet;
  }
  // The clients as the connect veto saw them.
  std::vector<ClientInfo> seen() const {
    // Returns a copy made under the lock, so a test can inspect it while further connects are
    // recorded.
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Atomic because the test reads it while the broker may still be calling the hook.
  std::atomic<int> published{0};

 private:
  mutable std::mutex mutex_;
  std::vector<ClientInfo> seen_;
};

std::string metricsOf(TestBroker& broker) {
  base::MetricsText out("t_");
  broker.broker().writeMetrics(out);
  return out.text();
}

// The newlines on both sides force a match of the whole line: a sample ending in 4 is not found in
// one ending in 40. A sample on the very first line of the text would not be found.
bool hasSample(TestBroker& broker, const std::string& line) {
  return metricsOf(broker).find("\n" + line + "\n") != std::string::npos;
}

TEST(Vetoes, RefusedPublishesAreAnsweredAsTheVersionAllowsAndGoNowhere) {
  // The test keeps its own reference to read the counter after the broker has used the hook.
  auto hook = std::make_shared<LimitingHook>();
  TestBroker broker({hook});
  PahoClient watcher(broker.uri(), "watcher");
  ASSERT_EQ(watcher.connect(), 0);
  // The watcher takes every topic, so a refused publish that was forwarded would show up here. The
  // result 1 is the granted QoS.
  ASSERT_EQ(watcher.subscribe("#", 1), 1);

  struct Case {
    ProtocolVersion version;
    QoS qos;
    std::optional<ReasonCode> answer;  // nullopt: no answer
    bool closed;
  };
  const Case cases[] = {
      {ProtocolVersion::V5, QoS::AtLeastOnce, ReasonCode::NotAuthorized, false},
      {ProtocolVersion::V5, QoS::ExactlyOnce, ReasonCode::NotAuthorized, false},
      {ProtocolVersion::V5, QoS::AtMostOnce, std::nullopt, false},
      {ProtocolVersion::V311, QoS::AtMostOnce, std::nullopt, true},
      {ProtocolVersion::V311, QoS::AtLeastOnce, std::nullopt, true},
      {ProtocolVersion::V311, QoS::ExactlyOnce, std::nullopt, true},
      {ProtocolVersion::V31, QoS::AtLeastOnce, std::nullopt, true},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.version)) + " QoS " + std::to_string(static_cast<int>(c.qos)));
    RawClient client(broker.port(), c.version);
    ASSERT_TRUE(client.connect(connectPacket("limited-publisher", c.version)));
    // A QoS 0 publish carries no packet id, hence 0; the others use 9, which the acknowledgement
    // must repeat.
    client.send(publishPacket("other/data", "nicht erlaubt", c.qos, c.qos == QoS::AtMostOnce ? 0 : 9));
    ++refused;
    if (c.answer) {
      auto reply = client.next();
      ASSERT_TRUE(reply);
      if (c.qos == QoS::AtLeastOnce) {
        auto* ack = std::get_if<Puback>(&*reply);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->reason, *c.answer);
        EXPECT_EQ(ack->packetID, 9);
      } else {
        // QoS 2 is refused in the first step of its handshake. A PUBREC with an error reason ends
        // the exchange, so no PUBREL follows and the client can go straight on to its next
        // publish.
        auto* ack = std::get_if<Pubrec>(&*reply);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->reason, *c.answer);
      }
    }
    if (c.closed) {
      EXPECT_TRUE(client.waitClosed());
    } else {
      // The connection goes on: an allowed publish is taken.
      client.send(publishPacket("own/data", "erlaubt", QoS::AtLeastOnce, 10));
      auto reply = client.next();
      ASSERT_TRUE(reply);
      auto* ack = std::get_if<Puback>(&*reply);
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->reason, ReasonCode::Success);
      // Taking the message off the watcher in each round keeps the final silence check meaningful.
      // It also checks order: a forwarded "other/data" would arrive first and fail the topic
      // comparison.
      auto delivered = watcher.receive();
      ASSERT_TRUE(delivered);
      EXPECT_EQ(delivered->topic, "own/data");
    }
  }
  EXPECT_FALSE(watcher.receive(kQuiet)) << "nothing refused was forwarded";
  // Three of the seven cases keep their connection, and each sends one allowed publish.
  EXPECT_EQ(hook->published.load(), 3) << "only the allowed publishes reached the publish hook";
  // Seven refusals, including those at QoS 0 of which the client hears nothing.
  EXPECT_TRUE(hasSample(broker, "t_mqtt_not_authorized_total{action=\"publish\"} " + std::to_string(refused)));
  EXPECT_TRUE(broker.log().contains("msg=\"Veröffentlichung nicht erlaubt\" client=limited-publisher"));
  EXPECT_TRUE(broker.log().contains("topic=other/data"));
}

TEST(Vetoes, RefusedFiltersAreFailedInTheSuback) {
  TestBroker broker({std::make_shared<LimitingHook>()});
  for (const auto& [version, failure] : {std::pair{ProtocolVersion::V5, ReasonCode::NotAuthorized},
                                         std::pair{ProtocolVersion::V311, ReasonCode::UnspecifiedError}}) {
    RawClient client(broker.port(), version);
    ASSERT_TRUE(client.connect(connectPacket("limited-subscriber", version)));
    // One packet with three filters; the later calls serve only to build entries. The reasons must
    // come back in the order of the filters, and the allowed one in the middle shows that a
    // refusal does not spoil its neighbours.
    Subscribe subscribe = subscribePacket(3, "#", QoS::AtLeastOnce);
    subscribe.entries.push_back(subscribePacket(3, "own/#", QoS::AtLeastOnce).entries.front());
    subscribe.entries.push_back(subscribePacket(3, "$share/g/other/#", QoS::AtLeastOnce).entries.front());
    client.send(subscribe);
    auto reply = client.next();
    ASSERT_TRUE(reply);
    auto* ack = std::get_if<Suback>(&*reply);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->reasons, (std::vector<ReasonCode>{failure, ReasonCode::GrantedQoS1, failure}));
  }
  // Two refused filters in each of two versions: the count goes by filter, not by packet.
  EXPECT_TRUE(hasSample(broker, "t_mqtt_not_authorized_total{action=\"subscribe\"} 4"));
  EXPECT_TRUE(broker.log().contains("msg=\"Abonnement nicht erlaubt\" client=limited-subscriber"));
}

TEST(Vetoes, AVetoedConnectGetsNotAuthorizedAndCountsForTheCertificate) {
  TestBroker broker({std::make_shared<LimitingHook>()});
  for (const auto version : {ProtocolVersion::V5, ProtocolVersion::V311}) {
    RawClient client(broker.port(), version);
    auto ack = client.connect(connectPacket("banned", version));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->reason, ReasonCode::NotAuthorized);  // 3.1.1: return code 5
    EXPECT_TRUE(client.waitClosed());
  }
  // The same refusal through a real client library, which reports the code as sent: 5 in MQTT
  // 3.1.1, 0x87 in MQTT 5.
  PahoClient v311(broker.uri(), "banned");
  EXPECT_EQ(v311.connect(), 5);
  PahoClient v5(broker.uri(), "banned", MQTTVERSION_5);
  EXPECT_EQ(v5.connect(versionOptions(MQTTVERSION_5)), 0x87);
  EXPECT_TRUE(broker.log().contains("ursache=gesperrt"));
  // Two raw and two Paho attempts make 4. The login count staying at 0 shows that a veto is not
  // booked as a failed login.
  EXPECT_TRUE(hasSample(broker, "t_mqtt_connections_refused_total{listener=\"tcp\",reason=\"certificate\"} 4"));
  EXPECT_TRUE(hasSample(broker, "t_mqtt_connections_refused_total{listener=\"tcp\",reason=\"login\"} 0"));
}

// The serial of a certificate file as `openssl x509 -serial` prints it.
std::string serialOf(const std::string& certFile) {
  std::string out;
  // Only standard output is read, so a failing command leaves the result empty, which the caller
  // asserts against.
  FILE* pipe = ::popen(("openssl x509 -noout -serial -in " + certFile).c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  // Cuts the 7 characters of the label: "serial=0A1B" becomes "0A1B".
  if (out.starts_with("serial=")) out = out.substr(7);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Vetoes, ATLSClientIsKnownByItsCertificateAndClosedByOrder) {
  const auto& certs = certSet();
  ASSERT_FALSE(certs.dir.empty()) << "openssl could not create the test certificates";
  auto hook = std::make_shared<LimitingHook>();
  TestBroker broker({hook}, TestBroker::fastOptions(), serverTLSContext(certs));
  const std::string uri = "ssl://127.0.0.1:" + std::to_string(broker.tlsPort());
  const std::string serial = serialOf(certs.clientCert);
  ASSERT_FALSE(serial.empty());

  // MQTT 3.1.1: of an MQTT 5 connection the server ends, the Paho C client
  // leaves memory behind that LeakSanitizer reports at exit.
  PahoClient tls(uri, "with-certificate");
  ASSERT_EQ(tls.connect(tlsOptions(MQTTVERSION_3_1_1, certs.caCert, certs.clientCert, certs.clientKey)), 0);
  PahoClient plain(broker.uri(), "without-certificate", MQTTVERSION_5);
  ASSERT_EQ(plain.connect(versionOptions(MQTTVERSION_5)), 0);
  // Both connects have been answered, so both vetoes have run, and in this order: index 0 is the
  // TLS client, index 1 the plain one.
  const auto seen = hook->seen();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].certificate);
  EXPECT_EQ(seen[0].certificate->commonName, "client");
  EXPECT_EQ(seen[0].certificate->serial, serial);
  EXPECT_FALSE(seen[1].certificate);

  // The predicate tests for a certificate first, since the plain client has none to read a serial
  // from.
  broker.broker().closeClients(
      [&serial](const ClientInfo& client) { return client.certificate && client.certificate->serial == serial; },
      ReasonCode::AdministrativeAction, "auf Anordnung getrennt");
  // The client notices the close on its own time, so its state is polled every 10 ms until the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (tls.connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tls.connected());
  // The client without a certificate must survive, or the order would have closed more than it
  // named.
  EXPECT_TRUE(plain.connected());
  EXPECT_TRUE(broker.log().waitFor("msg=\"auf Anordnung getrennt\" client=with-certificate"));
  EXPECT_TRUE(broker.log().contains("zertifikat=client seriennummer=" + serial));
}

}  // namespace
}  // namespace mqtt::test
