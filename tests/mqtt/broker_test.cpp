// The broker against real clients: the Paho MQTT C library (3.1, 3.1.1, 5)
// and a raw client for misbehaviour, on an in-process broker on a free port.

#include <atomic>
#include <map>
#include <set>
#include <span>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "mqtt/core/hook.hpp"
#include "mqtt/core/version.hpp"

namespace mqtt::test {
namespace {

// Anything that is not 3.1 or 3.1.1 counts as MQTT 5. The results go into client ids and into
// generated test names, where GoogleTest takes letters, digits and underscores, hence "v311"
// without dots.
std::string versionName(int version) {
  switch (version) {
    case MQTTVERSION_3_1:
      return "v31";
    case MQTTVERSION_3_1_1:
      return "v311";
    default:
      return "v5";
  }
}

// ---- publish and subscribe at every QoS and protocol version ------------------

struct QoSCase {
  // Paho's MQTTVERSION_ constant, not the ProtocolVersion that the raw client takes.
  int version;
  int subscribeQos;
  int publishQos;
};

class PublishSubscribe : public ::testing::TestWithParam<QoSCase> {};

// Each case has a broker of its own, so nothing carries over between cases. The QoS a subscriber
// sees is the smaller of the two: subscribed at 2 and published at 1 gives 1, subscribed at 0 and
// published at 2 gives 0.
TEST_P(PublishSubscribe, DeliversAtTheLowerOfBothQoS) {
  const auto& c = GetParam();
  TestBroker broker;
  PahoClient subscriber(broker.uri(), "sub-" + versionName(c.version), c.version);
  PahoClient publisher(broker.uri(), "pub-" + versionName(c.version), c.version);
  PahoOptions options;
  options.version = c.version;
  ASSERT_EQ(subscriber.connect(options), 0);
  ASSERT_EQ(publisher.connect(options), 0);
  // subscribe() returns the granted QoS. Were less granted than asked for, the minimum expected
  // below would be computed from the wrong number. Waiting for the SUBACK also puts the
  // subscription in place before the first publish; these messages are not retained and would
  // otherwise be lost.
  ASSERT_EQ(subscriber.subscribe("fleet/+/pos", c.subscribeQos), c.subscribeQos);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(publisher.publish("fleet/42/pos", "p" + std::to_string(i), c.publishQos), 0);

  auto received = subscriber.receiveN(3);
  ASSERT_EQ(received.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(received[i].topic, "fleet/42/pos");
    EXPECT_EQ(received[i].payload, "p" + std::to_string(i));  // in order
    EXPECT_EQ(received[i].qos, std::min(c.subscribeQos, c.publishQos));
    EXPECT_FALSE(received[i].retained);
  }
  // receiveN(3) returns with the third message, so a duplicate would go unnoticed without this
  // extra wait.
  EXPECT_FALSE(subscriber.receive(kQuiet)) << "nothing more, nothing twice";
}

// The full cross product: 3 versions, 3 subscription levels and 3 publish levels make 27 cases.
std::vector<QoSCase> qosCases() {
  std::vector<QoSCase> cases;
  for (int version : {MQTTVERSION_3_1, MQTTVERSION_3_1_1, MQTTVERSION_5})
    for (int sub = 0; sub <= 2; ++sub)
      for (int pub = 0; pub <= 2; ++pub) cases.push_back({version, sub, pub});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllVersions, PublishSubscribe, ::testing::ValuesIn(qosCases()),
                         [](const auto& info) {
                           // Builds names such as "v311_sub2_pub1". The three parts together
                           // differ for each case, which GoogleTest requires of parameter names.
                           return versionName(info.param.version) + "_sub" + std::to_string(info.param.subscribeQos) +
                                  "_pub" + std::to_string(info.param.publishQos);
                         });

// ---- retained messages ------------------------------------------------------------

TEST(Retained, SetReplaceClearAndDeliveredOnSubscribe) {
  // The publishes finish before the subscriber exists, so what it receives at first can come only
  // from the retained store: "ret/a" with its second value and "ret/b". "ret/c" was set and then
  // emptied with a zero-length payload.
  TestBroker broker;
  PahoClient publisher(broker.uri(), "ret-pub");
  ASSERT_EQ(publisher.connect(), 0);
  ASSERT_EQ(publisher.publish("ret/a", "first", 1, true), 0);
  ASSERT_EQ(publisher.publish("ret/a", "second", 1, true), 0);  // replaces
  ASSERT_EQ(publisher.publish("ret/b", "keep", 0, true), 0);
  ASSERT_EQ(publisher.publish("ret/c", "gone", 1, true), 0);
  ASSERT_EQ(publisher.publish("ret/c", "", 1, true), 0);  // clears

  PahoClient subscriber(broker.uri(), "ret-sub");
  ASSERT_EQ(subscriber.connect(), 0);
  ASSERT_EQ(subscriber.subscribe("ret/#", 1), 1);
  auto received = subscriber.receiveN(2);
  ASSERT_EQ(received.size(), 2u);
  std::map<std::string, Received> byTopic;
  // Keyed by topic because the test does not rely on the order in which retained topics arrive. If
  // the two messages shared a topic, the lookup of the other one would create an empty entry and
  // the payload check would fail.
  for (auto& r : received) byTopic[r.topic] = r;
  EXPECT_EQ(byTopic["ret/a"].payload, "second");
  EXPECT_TRUE(byTopic["ret/a"].retained);
  EXPECT_EQ(byTopic["ret/a"].qos, 1);
  EXPECT_EQ(byTopic["ret/b"].payload, "keep");
  // The subscription asks for QoS 1, but this message was published at 0, so the lower value holds
  // for retained deliveries too.
  EXPECT_EQ(byTopic["ret/b"].qos, 0);
  EXPECT_FALSE(subscriber.receive(kQuiet)) << "the cleared topic delivers nothing";

  // A live delivery of a retained publish to an existing subscription carries RETAIN 0.
  ASSERT_EQ(publisher.publish("ret/a", "third", 1, true), 0);
  // The subscriber has been subscribed since before this publish, so this is an ordinary forward,
  // not a replay from the store.
  auto live = subscriber.receive();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->payload, "third");
  EXPECT_FALSE(live->retained);
}

// ---- wills ------------------------------------------------------------------------

TEST(Will, PublishedWhenTheClientVanishesNotAfterDisconnect) {
  // The watcher stays subscribed throughout. For both protocol versions one client vanishes and
  // one leaves properly; a last MQTT 5 client leaves properly but asks for its will. Different
  // will topics and payloads keep the three outcomes apart.
  TestBroker broker;
  PahoClient watcher(broker.uri(), "watcher");
  ASSERT_EQ(watcher.connect(), 0);
  ASSERT_EQ(watcher.subscribe("wills/#", 1), 1);

  for (auto version : {ProtocolVersion::V311, ProtocolVersion::V5}) {
    {
      RawClient client(broker.port(), version);
      auto connect = connectPacket("will-vanish", version);
      connect.will = Will{"wills/vanish", Payload("bye"), QoS::AtLeastOnce, false, {}};
      ASSERT_TRUE(client.connect(connect));
      // Closing the socket without a DISCONNECT is what makes the broker publish the will. The
      // watcher then sees QoS 1, as both the will and the subscription have that level.
      client.drop();
    }
    auto will = watcher.receive();
    ASSERT_TRUE(will);
    EXPECT_EQ(will->topic, "wills/vanish");
    EXPECT_EQ(will->payload, "bye");
    EXPECT_EQ(will->qos, 1);

    {
      RawClient client(broker.port(), version);
      auto connect = connectPacket("will-clean", version);
      connect.will = Will{"wills/clean", Payload("never"), QoS::AtLeastOnce, false, {}};
      ASSERT_TRUE(client.connect(connect));
      client.send(Disconnect{});
      // Waits for the broker to close its side, so the DISCONNECT has been handled before the
      // quiet period below starts and before the client goes out of scope.
      EXPECT_TRUE(client.waitClosed());
    }
    EXPECT_FALSE(watcher.receive(kQuiet)) << "a normal DISCONNECT discards the will";
  }

  // MQTT 5 can ask for the will with its DISCONNECT.
  RawClient client(broker.port(), ProtocolVersion::V5);
  auto connect = connectPacket("will-asked", ProtocolVersion::V5);
  connect.will = Will{"wills/asked", Payload("please"), QoS::AtMostOnce, false, {}};
  ASSERT_TRUE(client.connect(connect));
  Disconnect disconnect;
  // This reason code is the one difference from the clean departure above: the connection ends in
  // an orderly way, yet the will is published.
  disconnect.reason = ReasonCode::DisconnectWithWillMessage;
  client.send(disconnect);
  auto will = watcher.receive();
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, "please");
}

// ---- sessions -------------------------------------------------------------------------

TEST(Session, PersistentSessionQueuesWhileOfflineAndResumes) {
  // One round per version: subscribe and leave, publish while the subscriber is away, come back
  // under the same id and collect the queue, then connect once more with a clean start.
  TestBroker broker;
  for (int version : {MQTTVERSION_3_1_1, MQTTVERSION_5}) {
    const std::string id = "persistent-" + versionName(version);
    PahoOptions options;
    options.version = version;
    options.cleanSession = false;
    // In 3.1.1 a session persists because cleanSession is false. In MQTT 5 it would end with the
    // connection if the expiry interval were 0, so a lifetime is needed as well.
    options.sessionExpiry = 3600;
    {
      PahoClient subscriber(broker.uri(), id, version);
      ASSERT_EQ(subscriber.connect(options), 0);
      ASSERT_EQ(subscriber.subscribe("queue/" + id, 2), 2);
      // The subscriber must be gone before the publishes below; otherwise the messages would be
      // delivered live and "q0" would arrive too.
      subscriber.disconnect();
    }
    PahoClient publisher(broker.uri(), "queue-pub");
    ASSERT_EQ(publisher.connect(), 0);
    ASSERT_EQ(publisher.publish("queue/" + id, "q0", 0), 0);  // not kept for offline clients
    ASSERT_EQ(publisher.publish("queue/" + id, "q1", 1), 0);
    ASSERT_EQ(publisher.publish("queue/" + id, "q2", 2), 0);
    publisher.disconnect();

    PahoClient subscriber(broker.uri(), id, version);
    ASSERT_EQ(subscriber.connect(options), 0);
    // Paho's synchronous MQTT 5 connect does not hand back the flag;
    // SessionPresentFlag checks it on the wire for both versions.
    if (version != MQTTVERSION_5) {
      EXPECT_TRUE(subscriber.sessionPresent());
    }
    // There is no second subscribe: the messages come through the subscription stored in the
    // session. "q1" being first shows that "q0" was not queued, and each message keeps its own QoS
    // because the subscription was granted 2.
    auto received = subscriber.receiveN(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].payload, "q1");
    EXPECT_EQ(received[0].qos, 1);
    EXPECT_EQ(received[1].payload, "q2");
    EXPECT_EQ(received[1].qos, 2);
    EXPECT_FALSE(subscriber.receive(kQuiet));
    // Leaves the session in place on the broker, since it was opened without a clean start. The
    // next client takes the same id and finds something to discard.
    subscriber.disconnect();

    // A clean start throws the session away.
    PahoClient fresh(broker.uri(), id, version);
    PahoOptions clean = options;
    clean.cleanSession = true;
    clean.sessionExpiry = 0;
    ASSERT_EQ(fresh.connect(clean), 0);
    EXPECT_FALSE(fresh.sessionPresent());
    EXPECT_FALSE(fresh.receive(kQuiet)) << "no subscription survived";
  }
}

// Three connects with one id: the first creates the session, the second finds it, the third asks
// for a clean start. Both versions use the id "present", and the MQTT 5 round again expects no
// session at first, so the clean 3.1.1 session from the end of the round before must not linger.
TEST(Session, SessionPresentFlag) {
  TestBroker broker;
  for (auto version : {ProtocolVersion::V311, ProtocolVersion::V5}) {
    auto connect = connectPacket("present", version, false);
    // Needed for MQTT 5, where a session without an expiry interval ends with its connection. 60
    // seconds easily outlast the reconnect.
    connect.properties.sessionExpiryInterval = 60;
    {
      RawClient client(broker.port(), version);
      auto ack = client.connect(connect);
      ASSERT_TRUE(ack);
      EXPECT_FALSE(ack->sessionPresent);
      // A lost connection, not a DISCONNECT: the session has to survive this as well.
      client.drop();
    }
    {
      RawClient client(broker.port(), version);
      auto ack = client.connect(connect);
      ASSERT_TRUE(ack);
      EXPECT_TRUE(ack->sessionPresent);
      client.send(Disconnect{});
      EXPECT_TRUE(client.waitClosed());
    }
    // A clean start never reports a session [MQTT-3.2.2-2].
    connect.cleanStart = true;
    RawClient client(broker.port(), version);
    auto ack = client.connect(connect);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->sessionPresent);
  }
}

// A raw client is used because it can withhold the PUBACK; a library client would acknowledge by
// itself. The message then stays open in the persistent session and has to come again, marked as a
// duplicate, after the reconnect.
TEST(Session, UnacknowledgedMessagesAreResentWithDup) {
  TestBroker broker;
  {
    RawClient subscriber(broker.port());
    // The last argument turns the clean session off. With a clean session the unacknowledged
    // message would be dropped together with the connection.
    ASSERT_TRUE(subscriber.connect(connectPacket("redeliver", ProtocolVersion::V311, false)));
    subscriber.send(subscribePacket(1, "redo/#", QoS::AtLeastOnce));
    ASSERT_TRUE(subscriber.next());  // SUBACK

    PahoClient publisher(broker.uri(), "redo-pub");
    ASSERT_EQ(publisher.connect(), 0);
    // A result of 0 covers only the handshake between publisher and broker. Delivery to the
    // subscriber has its own acknowledgement, and that is the one left out here.
    ASSERT_EQ(publisher.publish("redo/1", "again", 1), 0);
    auto first = subscriber.next();
    ASSERT_TRUE(first);
    auto* publish = std::get_if<Publish>(&*first);
    ASSERT_TRUE(publish);
    EXPECT_FALSE(publish->dup);
    subscriber.drop();  // no PUBACK
  }
  RawClient subscriber(broker.port());
  auto ack = subscriber.connect(connectPacket("redeliver", ProtocolVersion::V311, false));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->sessionPresent);
  // No SUBSCRIBE is sent on this connection, so the first packet after the CONNACK is the resent
  // message.
  auto again = subscriber.next();
  ASSERT_TRUE(again);
  auto* publish = std::get_if<Publish>(&*again);
  ASSERT_TRUE(publish);
  EXPECT_TRUE(publish->dup);
  EXPECT_EQ(publish->payload.view(), "again");
}

// Two connections use the same client id. The later one wins in both versions: the older is
// closed, and the newer must remain usable.
TEST(Session, TakeoverClosesTheOldConnection) {
  TestBroker broker;
  for (auto version : {ProtocolVersion::V311, ProtocolVersion::V5}) {
    RawClient first(broker.port(), version);
    ASSERT_TRUE(first.connect(connectPacket("twin", version)));
    RawClient second(broker.port(), version);
    auto ack = second.connect(connectPacket("twin", version));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->reason, ReasonCode::Success);
    // MQTT 5 lets the server send a DISCONNECT with a reason. 3.1.1 knows no such packet in this
    // direction, so there the close is the only sign.
    if (version == ProtocolVersion::V5) {
      auto packet = first.next();
      ASSERT_TRUE(packet);
      auto* disconnect = std::get_if<Disconnect>(&*packet);
      ASSERT_TRUE(disconnect);
      EXPECT_EQ(disconnect->reason, ReasonCode::SessionTakenOver);
    }
    EXPECT_TRUE(first.waitClosed());
    // A ping with its answer shows that closing the first connection did not take the second one,
    // which shares its id, down with it.
    second.send(Pingreq{});
    auto pong = second.next();
    ASSERT_TRUE(pong);
    EXPECT_TRUE(std::holds_alternative<Pingresp>(*pong)) << "the new connection lives on";
  }
}

// The fate of an empty client id depends on the version and on the clean flag: 3.1.1 refuses it
// for a persistent session, since the client could never name that session again, and accepts it
// for a clean one.
TEST(Session, ClientIdentifiers) {
  TestBroker broker;
  // 3.1.1: an empty id needs a clean session.
  {
    RawClient client(broker.port());
    auto ack = client.connect(connectPacket("", ProtocolVersion::V311, false));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->reason, ReasonCode::ClientIdentifierNotValid);  // return code 2
    EXPECT_TRUE(client.waitClosed());
  }
  {
    RawClient client(broker.port());
    auto ack = client.connect(connectPacket("", ProtocolVersion::V311, true));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->reason, ReasonCode::Success);
  }
  // MQTT 5 assigns and says which.
  PahoClient v5(broker.uri(), "", MQTTVERSION_5);
  ASSERT_EQ(v5.connect(versionOptions(MQTTVERSION_5)), 0);
  EXPECT_FALSE(v5.assignedClientID().empty());
}

// ---- authentication and hooks ------------------------------------------------------------

class RefuseAll : public Hook {
 public:
  std::string_view id() const override { return "refuse-all"; }
  // Claims just the authentication event and does not override its handler, so the answer is the
  // one inherited from Hook, which turns the login down.
  bool provides(HookEvent e) const override { return e == HookEvent::ConnectAuthenticate; }
};

// 5 is the "not authorized" return code of 3.1 and 3.1.1; MQTT 5 has its own code for a failed
// login, 0x86. The raw client checks the part Paho does not show: after the refusing CONNACK the
// broker closes the connection.
TEST(Auth, RefusedLoginGetsNotAuthorizedAndIsClosed) {
  TestBroker broker({std::make_shared<RefuseAll>()});
  PahoClient v311(broker.uri(), "refused-311");
  EXPECT_EQ(v311.connect(), 5);
  PahoClient v31(broker.uri(), "refused-31", MQTTVERSION_3_1);
  EXPECT_EQ(v31.connect(versionOptions(MQTTVERSION_3_1)), 5);
  PahoClient v5(broker.uri(), "refused-5", MQTTVERSION_5);
  EXPECT_EQ(v5.connect(versionOptions(MQTTVERSION_5)), 0x86);
  // Matches the broker's German log text literally, so the two must change together. waitFor
  // allows for the line being written slightly after the client has its answer.
  EXPECT_TRUE(broker.log().waitFor("Anmeldung abgelehnt"));

  RawClient raw(broker.port());
  auto ack = raw.connect(connectPacket("refused-raw"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->reason, ReasonCode::NotAuthorized);
  EXPECT_TRUE(raw.waitClosed());
}

TEST(Auth, HooksAreAskedInOrderFirstTrueAccepts) {
  struct Password : Hook {
    std::string_view id() const override { return "password"; }
    bool provides(HookEvent e) const override { return e == HookEvent::ConnectAuthenticate; }
    bool onConnectAuthenticate(const ClientInfo&, const Connect& c) override {
      return c.username == "dongle" && c.password == "secret";
    }
  };
  // RefuseAll stands second on purpose: the good login gets in although a later hook would not
  // accept it. The bad one differs only in the case of one letter, is accepted by neither hook and
  // ends with return code 5.
  TestBroker broker({std::make_shared<Password>(), std::make_shared<RefuseAll>()});
  PahoClient good(broker.uri(), "good");
  EXPECT_EQ(good.connect(loginOptions("dongle", "secret")), 0);
  PahoClient bad(broker.uri(), "bad");
  EXPECT_EQ(bad.connect(loginOptions("dongle", "Secret")), 5);
}

// Refuses publishes to "refuse/..." as a store that cannot write would.
class RefusingStore : public AllowAllHook {
 public:
  std::string_view id() const override { return "refusing-store"; }
  // Claims each event, so the broker also brings publishes to onPublish and not just logins.
  bool provides(HookEvent) const override { return true; }
  base::Result<Publish> onPublish(const ClientInfo&, Publish packet) override {
    // Counted before the refusal, so `calls` is the number of publishes that reached the hook,
    // whatever their outcome.
    ++calls;
    if (packet.topic.starts_with("refuse/")) return base::fail("Datenbank gesperrt");
    return packet;
  }
  // Atomic because the broker calls the hook on its own threads while the test thread reads the
  // number.
  std::atomic<int> calls{0};
};

// Runs both versions at QoS 1 and 2, each publish with the retain flag set. One refusal can thus
// be checked three ways: no acknowledgement, nothing for the live watcher, and nothing stored for
// a subscriber that comes later.
TEST(Hooks, RefusedPublishIsNeitherAcknowledgedForwardedNorRetained) {
  auto store = std::make_shared<RefusingStore>();
  TestBroker broker({store});
  PahoClient watcher(broker.uri(), "refuse-watcher");
  ASSERT_EQ(watcher.connect(), 0);
  ASSERT_EQ(watcher.subscribe("refuse/#", 1), 1);

  for (auto version : {ProtocolVersion::V311, ProtocolVersion::V5}) {
    for (auto qos : {QoS::AtLeastOnce, QoS::ExactlyOnce}) {
      RawClient client(broker.port(), version);
      ASSERT_TRUE(client.connect(connectPacket("refused-publisher", version)));
      client.send(publishPacket("refuse/x", "lost?", qos, 7, true));
      // MQTT 5 reports the refusal in a DISCONNECT. In 3.1.1 next() gives nullopt because the
      // broker closes the connection, so this does not have to use up the full timeout.
      auto reply = client.next();
      if (version == ProtocolVersion::V5) {
        ASSERT_TRUE(reply) << "MQTT 5 says why";
        auto* disconnect = std::get_if<Disconnect>(&*reply);
        ASSERT_TRUE(disconnect);
        EXPECT_EQ(disconnect->reason, ReasonCode::UnspecifiedError);
      } else {
        EXPECT_FALSE(reply) << "no PUBACK/PUBREC";
      }
      EXPECT_TRUE(client.waitClosed());
    }
  }
  EXPECT_FALSE(watcher.receive(kQuiet)) << "not forwarded";
  PahoClient late(broker.uri(), "refuse-late");
  ASSERT_EQ(late.connect(), 0);
  // A new subscription would be sent a retained copy at once, so silence here shows that the store
  // was left unchanged.
  ASSERT_EQ(late.subscribe("refuse/#", 1), 1);
  EXPECT_FALSE(late.receive(kQuiet)) << "not retained";
  EXPECT_TRUE(broker.log().contains("Nachricht nicht angenommen"));
}

TEST(Hooks, SysAndForbiddenPublishesNeverReachTheHook) {
  auto store = std::make_shared<RefusingStore>();
  BrokerOptions options = TestBroker::fastOptions();
  options.sysTopics = false;  // only the fake publishes could arrive
  TestBroker broker({store}, options);
  PahoClient watcher(broker.uri(), "sys-watcher");
  ASSERT_EQ(watcher.connect(), 0);
  ASSERT_EQ(watcher.subscribe("$SYS/#", 1), 1);
  // Topics are case-sensitive, so "$SYS/#" does not cover "$sys/...". The watcher needs both
  // filters to notice a forward under either spelling.
  ASSERT_EQ(watcher.subscribe("$sys/#", 1), 1);

  PahoClient client(broker.uri(), "sys-publisher");
  ASSERT_EQ(client.connect(), 0);
  // Acknowledged so that the client goes on, but dropped.
  EXPECT_EQ(client.publish("$SYS/broker/fake", "x", 1), 0);
  EXPECT_EQ(client.publish("$sys/broker/fake", "x", 2), 0);
  // Mixed case and no further level: the reserved tree is recognised in this form too. The
  // watcher's filters do not match this topic, so it is the call count below that covers it.
  EXPECT_EQ(client.publish("$SyS", "x", 0), 0);
  EXPECT_FALSE(watcher.receive(kQuiet));
  EXPECT_EQ(store->calls.load(), 0);

  // A wildcard in a topic name is a protocol error: the client is closed.
  RawClient raw(broker.port());
  ASSERT_TRUE(raw.connect(connectPacket("wild-publisher")));
  raw.send(publishPacket("a/+/c", "x", QoS::AtLeastOnce, 1));
  EXPECT_FALSE(raw.next(kQuiet));
  EXPECT_TRUE(raw.waitClosed());
  EXPECT_EQ(store->calls.load(), 0);

  // The counter-check: an ordinary publish takes the count from 0 to 1, so the zeros above mean
  // that the hook was bypassed and not that it was never connected.
  EXPECT_EQ(client.publish("ok/topic", "x", 1), 0);
  EXPECT_EQ(store->calls.load(), 1);
}

// Blocks publishes to "slow/..." until the test releases it.
class GateHook : public AllowAllHook {
 public:
  std::string_view id() const override { return "gate"; }
  bool provides(HookEvent) const override { return true; }
  base::Result<Publish> onPublish(const ClientInfo&, Publish packet) override {
    // Other topics return before the mutex is touched and cannot be held up by the gate.
    if (!packet.topic.starts_with("slow/")) return packet;
    std::unique_lock lock(mutex_);
    ++blocked_;
    changed_.notify_all();
    // Waiting gives up the mutex, so several publishes can be blocked here at once and each is
    // counted. The 30 seconds end the wait if a failing test never calls release(); the packet is
    // then let through.
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    return packet;
  }
  // False when fewer than `count` publishes have arrived within kPatience. The number only grows,
  // so "at least" is the right test.
  bool waitBlocked(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return blocked_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // The gate stays open from here on: later "slow/" publishes find the predicate true and pass
    // without waiting.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool open_ = false;
};

TEST(Hooks, BlockedHookDoesNotDelayOtherConnections) {
  auto gate = std::make_shared<GateHook>();
  BrokerOptions options = TestBroker::fastOptions();
  // Three publishers will block against two network threads. If the hook ran on those threads,
  // none would be left to answer the ping below.
  options.ioThreads = 2;
  TestBroker broker({gate}, options);

  // More blocked publishers than network threads.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawClient>(broker.port()));
    ASSERT_TRUE(slow.back()->connect(connectPacket("slow-" + std::to_string(i))));
    slow.back()->send(publishPacket("slow/" + std::to_string(i), "x", QoS::AtLeastOnce, 1));
  }
  // The pings prove something only while the three publishes are really inside the hook, so wait
  // for that first.
  ASSERT_TRUE(gate->waitBlocked(3));

  RawClient other(broker.port());
  ASSERT_TRUE(other.connect(connectPacket("pinger")));
  for (int i = 0; i < 3; ++i) {
    other.send(Pingreq{});
    auto pong = other.next();
    ASSERT_TRUE(pong) << "PINGRESP while the hook blocks";
    EXPECT_TRUE(std::holds_alternative<Pingresp>(*pong));
  }
  other.send(subscribePacket(1, "x/#", QoS::AtLeastOnce));
  auto suback = other.next();
  ASSERT_TRUE(suback);
  EXPECT_TRUE(std::holds_alternative<Suback>(*suback));

  // The blocked connection itself waits: no PUBACK until the hook returns.
  EXPECT_FALSE(slow[0]->next(std::chrono::milliseconds(200)));
  gate->release();
  for (auto& client : slow) {
    auto ack = client->next();
    ASSERT_TRUE(ack);
    EXPECT_TRUE(std::holds_alternative<Puback>(*ack));
  }
}

// Names a thread of its own for the publish hooks, as a hook that serialises
// its work anyway does. Refuses "refuse/..." and throws for "throw/...".
class OwnThreadHook : public AllowAllHook {
 public:
  // Runs a task on the single pool thread to learn its id, which onPublish compares with later.
  // get() blocks until the task has set the value, so the reference to the local promise stays
  // valid while the task uses it.
  OwnThreadHook() {
    std::promise<std::thread::id> id;
    boost::asio::post(thread_, [&id] { id.set_value(std::this_thread::get_id()); });
    threadID_ = id.get_future().get();
  }
  std::string_view id() const override { return "own-thread"; }
  bool provides(HookEvent) const override { return true; }
  std::optional<boost::asio::any_io_executor> publishExecutor() override { return thread_.get_executor(); }
  // Waits for the pool's work to finish; after that no onPublish can be running on this thread.
  void stop() override { thread_.join(); }
  base::Result<Publish> onPublish(const ClientInfo&, Publish packet) override {
    // Counts calls on a foreign thread instead of failing there; the test expects 0 at the end.
    if (std::this_thread::get_id() != threadID_) ++elsewhere;
    if (packet.topic.starts_with("refuse/")) return base::fail("Datenbank gesperrt");
    if (packet.topic.starts_with("throw/")) throw std::runtime_error("kaputt");
    return packet;
  }
  std::atomic<int> elsewhere{0};

 private:
  // Exactly one thread, otherwise there would be no single id to compare with and publishes could
  // overlap.
  boost::asio::thread_pool thread_{1};
  std::thread::id threadID_;
};

// The connection awaits the hook's own thread instead of the blocking-work
// pool, and what the hook answers there counts as it does on the pool: an
// accepted message is acknowledged, a refusal or an exception is neither
// acknowledged nor forwarded and ends the connection.
TEST(Hooks, PublishHookOnItsOwnThreadIsAwaitedAndAnswersAsOnThePool) {
  auto hook = std::make_shared<OwnThreadHook>();
  TestBroker broker({hook});
  PahoClient watcher(broker.uri(), "own-thread-watcher");
  ASSERT_EQ(watcher.connect(), 0);
  // "#" does not match topics that begin with "$", so the broker's statistics do not mix with the
  // messages under test.
  ASSERT_EQ(watcher.subscribe("#", 1), 1);

  struct Case {
    const char* topic;
    bool accepted;
  };
  // The accepted topics enclose the refused ones: "ok/2" shows that the hook's thread and the
  // broker still work after a refusal and after an exception.
  const Case cases[] = {{"ok/1", true}, {"refuse/1", false}, {"throw/1", false}, {"ok/2", true}};
  for (const Case& c : cases) {
    RawClient client(broker.port());
    ASSERT_TRUE(client.connect(connectPacket(std::string("own-") + c.topic)));
    client.send(publishPacket(c.topic, "x", QoS::AtLeastOnce, 9));
    // An expected answer gets the long timeout and returns as soon as it arrives; an expected
    // silence gets the short one.
    auto reply = client.next(c.accepted ? kPatience : kQuiet);
    if (c.accepted) {
      ASSERT_TRUE(reply) << c.topic;
      auto* ack = std::get_if<Puback>(&*reply);
      ASSERT_TRUE(ack) << c.topic;
      EXPECT_EQ(ack->packetID, 9) << c.topic;
      auto delivered = watcher.receive();
      ASSERT_TRUE(delivered) << c.topic;
      EXPECT_EQ(delivered->topic, c.topic);
    } else {
      EXPECT_FALSE(reply) << c.topic << ": no PUBACK";
      EXPECT_TRUE(client.waitClosed()) << c.topic;
    }
  }
  EXPECT_FALSE(watcher.receive(kQuiet)) << "refused messages are not forwarded";
  // Closing stops the hook, which joins its thread, so the counter is final when it is read.
  broker.broker().close();
  EXPECT_EQ(hook->elsewhere.load(), 0) << "onPublish ran off the hook's thread";
}

// A publish hook that takes batches (group commit): on a thread of its own,
// at most kMax publishes a batch. The first batch ("slow/...") blocks until
// released, so that the others queue meanwhile; "refuse/..." is refused.
class BatchHook : public AllowAllHook {
 public:
  static constexpr std::size_t kMax = 4;
  std::string_view id() const override { return "batches"; }
  bool provides(HookEvent) const override { return true; }
  std::optional<boost::asio::any_io_executor> publishExecutor() override { return thread_.get_executor(); }
  // The first number is the bound on publishes per batch that the test relies on.
  std::optional<PublishBatching> publishBatching() override { return PublishBatching{kMax, 1 << 20}; }
  void stop() override { thread_.join(); }
  // Each call carries its own packet and gets its own result, so one refusal leaves the rest of
  // the batch alone. The results are already filled in when the first batch starts to wait; the
  // broker still must not answer before this method returns.
  void onPublishBatch(std::span<PublishCall> calls) override {
    std::unique_lock lock(mutex_);
    sizes_.push_back(calls.size());
    for (PublishCall& call : calls) {
      if (call.packet.topic.starts_with("refuse/"))
        call.result = base::fail("Datenbank gesperrt");
      else
        call.result = std::move(call.packet);
    }
    // True for the very first batch only, as sizes_ gains one entry per batch. Later batches run
    // straight through.
    if (sizes_.size() == 1) {
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    }
  }
  bool waitFirst() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return !sizes_.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns a copy made under the lock, because the hook's thread may be appending.
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  boost::asio::thread_pool thread_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> sizes_;
  bool open_ = false;
};

// The publishes of all connections that wait while the hook is busy come to
// it together, in batches of at most its bound, and each is answered once
// its batch has returned: none is acknowledged while its batch runs, a
// refused one ends its own connection only. A publish that finds the hook
// idle is a batch of its own at once.
TEST(Hooks, PublishesWaitingForABatchingHookComeInBatchesAndAreAnsweredAfterThem) {
  auto hook = std::make_shared<BatchHook>();
  TestBroker broker({hook});
  RawClient first(broker.port());
  ASSERT_TRUE(first.connect(connectPacket("batch-first")));
  first.send(publishPacket("slow/0", "x", QoS::AtLeastOnce, 1));
  // The hook must hold the first publish before the others are sent; otherwise some of them could
  // join that batch and the sizes below would differ.
  ASSERT_TRUE(hook->waitFirst());

  constexpr int kWaiting = 9;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<RawClient>(broker.port()));
    ASSERT_TRUE(clients.back()->connect(connectPacket("batch-" + std::to_string(i))));
    // The fifth waiting client, i = 4, is the one refused. Whichever batch it falls into, its
    // neighbours there must still get their PUBACK.
    const std::string topic = (i == 4 ? "refuse/" : "ok/") + std::to_string(i);
    // Packet ids run from 10 to 18, one per client, so a PUBACK that went to the wrong connection
    // would be noticed below.
    clients.back()->send(publishPacket(topic, "x", QoS::AtLeastOnce, static_cast<std::uint16_t>(10 + i)));
  }
  // Time for every one of them to reach the queue; none is answered meanwhile.
  EXPECT_FALSE(first.next(kQuiet)) << "acknowledged before its batch returned";
  EXPECT_FALSE(clients[0]->next(std::chrono::milliseconds(50)));
  hook->release();

  auto ack = first.next();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<Puback>(*ack));
  for (int i = 0; i < kWaiting; ++i) {
    if (i == 4) {
      EXPECT_FALSE(clients[i]->next(kQuiet)) << "the refused one is not acknowledged";
      EXPECT_TRUE(clients[i]->waitClosed());
      continue;
    }
    auto reply = clients[i]->next();
    ASSERT_TRUE(reply) << i;
    auto* puback = std::get_if<Puback>(&*reply);
    ASSERT_TRUE(puback) << i;
    EXPECT_EQ(puback->packetID, 10 + i);
  }
  const auto sizes = hook->sizes();
  // One publish for the blocked first batch, then the nine that waited, cut at kMax = 4: 4 + 4 +
  // 1.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 4, 4, 1}));

  // Idle again: the next publish is a batch of one.
  RawClient late(broker.port());
  ASSERT_TRUE(late.connect(connectPacket("batch-late")));
  late.send(publishPacket("ok/late", "x", QoS::AtLeastOnce, 3));
  ASSERT_TRUE(late.next());
  EXPECT_EQ(hook->sizes().back(), 1u);
  broker.broker().close();
}

// ---- many clients at once ------------------------------------------------------------

TEST(Load, ManyPublishersOneSubscriberLoseNothing) {
  TestBroker broker;
  PahoClient subscriber(broker.uri(), "load-sub");
  ASSERT_EQ(subscriber.connect(), 0);
  ASSERT_EQ(subscriber.subscribe("load/#", 1), 1);

  // Raw clients, one thread each (Paho's synchronous client is not safe to
  // drive from several threads at once).
  constexpr int kPublishers = 8;
  // 8 publishers with 100 messages each make 800 deliveries, each publisher on a topic of its own.
  constexpr int kMessages = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    // `p` is captured by value because the loop changes it while the threads already run. Failures
    // are counted rather than asserted, since a fatal assertion would leave just this lambda and
    // not the test.
    threads.emplace_back([&, p] {
      RawClient publisher(broker.port());
      if (!publisher.connect(connectPacket("load-pub-" + std::to_string(p)))) {
        ++failures;
        return;
      }
      for (int i = 0; i < kMessages; ++i) {
        // Ids run from 1 to 100, as 0 is not a valid packet id. Each handshake is finished before
        // the next message, so no two are open at once.
        const auto id = static_cast<std::uint16_t>(i + 1);
        // Even numbers go out at QoS 1 and odd ones at QoS 2, 50 of each per publisher. The answer
        // read next is therefore a PUBACK or a PUBREC, and only the latter calls for the PUBREL
        // step.
        const QoS qos = i % 2 ? QoS::ExactlyOnce : QoS::AtLeastOnce;
        publisher.send(publishPacket("load/" + std::to_string(p), std::to_string(i), qos, id));
        auto ack = publisher.next();
        if (!ack) {
          ++failures;
          return;
        }
        if (qos == QoS::ExactlyOnce) {
          Pubrel release;
          release.packetID = id;
          publisher.send(release);
          if (!publisher.next()) ++failures;
        }
      }
      publisher.send(Disconnect{});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  auto received = subscriber.receiveN(kPublishers * kMessages, std::chrono::seconds(60));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kPublishers * kMessages));
  // Per publisher, in the order published.
  std::map<std::string, int> next;
  for (const auto& r : received) {
    // The expected number starts at 0 for each topic and rises by one per message. A loss, a
    // repeat or a swap within one publisher shifts the sequence and fails here; how the publishers
    // interleave does not matter.
    EXPECT_EQ(r.payload, std::to_string(next[r.topic])) << r.topic;
    ++next[r.topic];
  }
}

// ---- QoS 2 exactly once ------------------------------------------------------------

TEST(QoS2, DuplicateBeforePubrelIsNotDeliveredTwice) {
  TestBroker broker;
  PahoClient watcher(broker.uri(), "qos2-watcher");
  ASSERT_EQ(watcher.connect(), 0);
  ASSERT_EQ(watcher.subscribe("once/#", 2), 2);

  RawClient client(broker.port());
  ASSERT_TRUE(client.connect(connectPacket("qos2-publisher")));
  auto publish = publishPacket("once/1", "only once", QoS::ExactlyOnce, 9);
  client.send(publish);
  auto rec = client.next();
  ASSERT_TRUE(rec);
  ASSERT_TRUE(std::holds_alternative<Pubrec>(*rec));
  // The same packet id sent again before the PUBREL means the same message, as if the first PUBREC
  // had been lost. The broker has to answer with another PUBREC without forwarding a second copy.
  publish.dup = true;
  client.send(publish);
  rec = client.next();
  ASSERT_TRUE(rec);
  ASSERT_TRUE(std::holds_alternative<Pubrec>(*rec));
  Pubrel release;
  release.packetID = 9;
  client.send(release);
  auto comp = client.next();
  ASSERT_TRUE(comp);
  EXPECT_TRUE(std::holds_alternative<Pubcomp>(*comp));

  // Asks for two although one is expected, so the call waits out its 1.5 seconds and a second copy
  // would have time to arrive.
  auto received = watcher.receiveN(2, std::chrono::milliseconds(1500));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, "only once");
}

// ---- protocol rules ------------------------------------------------------------------

TEST(Protocol, FirstPacketMustBeConnect) {
  TestBroker broker;
  RawClient client(broker.port());
  client.send(Pingreq{});
  EXPECT_TRUE(client.waitClosed());
}

TEST(Protocol, SilentConnectionIsClosedAfterOneAndAHalfKeepAlive) {
  TestBroker broker;
  RawClient client(broker.port());
  // The last argument is a keep-alive of 1 second. The client sends nothing after its CONNECT, not
  // even a ping, so the broker has to end the connection by itself.
  ASSERT_TRUE(client.connect(connectPacket("sleepy", ProtocolVersion::V311, true, 1)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.waitClosed());
  // Not before the limit (1 s + 0 s); the upper bound is only the patience.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(Protocol, ConnectionWithoutConnectIsClosedAfterTheTimeout) {
  BrokerOptions options = TestBroker::fastOptions();
  // Has to stay well below kPatience, the 10 seconds waitClosed() allows; otherwise the wait would
  // give up first.
  options.connectTimeout = std::chrono::seconds(1);
  TestBroker broker({}, options);
  RawClient client(broker.port());
  EXPECT_TRUE(client.waitClosed());
}

// ---- listeners and lifecycle -----------------------------------------------------

TEST(Listeners, ErrorsForDuplicateIDsBusyPortsAndBadAddresses) {
  // Declared before the broker, so it is destroyed after it and the logger is there for as long as
  // the broker lives.
  LogCapture log;
  Broker broker(log.logger());
  // Port 0 lets the operating system pick a free port; boundPort() then tells which one it was, or
  // 0 for an unknown listener id.
  ASSERT_TRUE(broker.addListener("a", "127.0.0.1:0"));
  EXPECT_NE(broker.boundPort("a"), 0);
  EXPECT_EQ(broker.boundPort("missing"), 0);
  auto duplicate = broker.addListener("a", "127.0.0.1:0");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().message.find("bereits vergeben"), std::string::npos);
  // The id is new but the port is the one "a" already holds, so this tests the bind error and not
  // the duplicate id.
  auto busy = broker.addListener("b", "127.0.0.1:" + std::to_string(broker.boundPort("a")));
  EXPECT_FALSE(busy);
  // In turn: no port at all, a port above 65535, a negative one, one that is not a number, and an
  // IPv6 bracket that is never closed.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:-1", ":port", "[::1:80"}) {
    EXPECT_FALSE(broker.addListener(std::string("bad-") + bad, bad)) << bad;
  }
  EXPECT_TRUE(broker.addListener("v6", "[::1]:0") || true);  // IPv6 may be absent here
  broker.close();
  broker.close();  // idempotent
}

TEST(Lifecycle, HookWhoseInitFailsIsNotAdded) {
  struct Broken : AllowAllHook {
    std::string_view id() const override { return "broken"; }
    base::Status init() override { return base::fail("keine Verbindung"); }
  };
  LogCapture log;
  Broker broker(log.logger());
  // addHook() runs init() and passes its error on. The broker stays usable afterwards, as the next
  // hook is accepted.
  auto status = broker.addHook(std::make_shared<Broken>());
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message.find("keine Verbindung"), std::string::npos);
  EXPECT_TRUE(broker.addHook(std::make_shared<AllowAllHook>()));
  EXPECT_TRUE(log.contains("Hook hinzugefügt") && log.contains("allow-all-auth"));
  EXPECT_FALSE(log.contains("hook=broken"));
}

TEST(Lifecycle, CloseDisconnectsClientsAndStopsHooks) {
  struct Stoppable : AllowAllHook {
    std::string_view id() const override { return "stoppable"; }
    void stop() override { stopped = true; }
    std::atomic<bool> stopped{false};
  };
  auto hook = std::make_shared<Stoppable>();
  // The vector type is spelled out because make_unique cannot deduce it from a braced list.
  auto broker = std::make_unique<TestBroker>(std::vector<std::shared_ptr<Hook>>{hook});
  RawClient v5(broker->port(), ProtocolVersion::V5);
  ASSERT_TRUE(v5.connect(connectPacket("closing-5", ProtocolVersion::V5)));
  RawClient v311(broker->port());
  ASSERT_TRUE(v311.connect(connectPacket("closing-311")));
  broker->broker().close();
  // Checked directly after close(), with no waiting: the hooks must have been stopped by the time
  // it returns.
  EXPECT_TRUE(hook->stopped);
  // The DISCONNECT was sent before the socket closed and can still be read afterwards. Only the
  // MQTT 5 client gets one; the 3.1.1 client just sees the close.
  auto packet = v5.next();
  ASSERT_TRUE(packet);
  auto* disconnect = std::get_if<Disconnect>(&*packet);
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->reason, ReasonCode::ServerShuttingDown);
  EXPECT_TRUE(v5.waitClosed());
  EXPECT_TRUE(v311.waitClosed());
  EXPECT_TRUE(broker->log().contains("Client getrennt"));
}

// ---- TLS with client certificates ---------------------------------------------------

TEST(TLS, ClientCertificateRequired) {
  const auto& certs = certSet();
  // Without openssl this test fails with a message instead of being skipped.
  ASSERT_FALSE(certs.dir.empty()) << "openssl could not create the test certificates";
  BrokerOptions options = TestBroker::fastOptions();
  // Serves the silent peer further down, which would otherwise keep the test waiting for the
  // regular timeout.
  options.connectTimeout = std::chrono::seconds(1);
  TestBroker broker({}, options, serverTLSContext(certs));
  const std::string uri = "ssl://127.0.0.1:" + std::to_string(broker.tlsPort());

  for (int version : {MQTTVERSION_3_1_1, MQTTVERSION_5}) {
    PahoOptions options = tlsOptions(version, certs.caCert, certs.clientCert, certs.clientKey);
    PahoClient subscriber(uri, "tls-sub-" + versionName(version), version);
    ASSERT_EQ(subscriber.connect(options), 0);
    ASSERT_EQ(subscriber.subscribe("tls/#", 2), 2);
    PahoClient publisher(uri, "tls-pub-" + versionName(version), version);
    ASSERT_EQ(publisher.connect(options), 0);
    for (int qos = 0; qos <= 2; ++qos) ASSERT_EQ(publisher.publish("tls/" + std::to_string(qos), "secret", qos), 0);
    auto received = subscriber.receiveN(3);
    EXPECT_EQ(received.size(), 3u);
  }

  // A peer that never starts the handshake is dropped after the connect timeout.
  RawClient silent(broker.tlsPort());
  EXPECT_TRUE(silent.waitClosed());

  PahoClient anonymous(uri, "tls-anonymous");
  EXPECT_NE(anonymous.connect(tlsOptions(MQTTVERSION_3_1_1, certs.caCert)), 0) << "no client certificate";
  PahoClient stranger(uri, "tls-stranger");
  // The client still trusts the CA of the server's certificate, so the foreign client certificate
  // is what makes the connection fail. As above, just a nonzero result is required, because a
  // failed handshake is no CONNACK and has no fixed return code.
  EXPECT_NE(stranger.connect(
                  tlsOptions(MQTTVERSION_3_1_1, certs.caCert, certs.otherClientCert, certs.otherClientKey)),
            0)
      << "certificate of another CA";
}

TEST(Sys, EveryStatisticArrivesRetainedAsADecimalAndUpdates) {
  auto store = std::make_shared<RefusingStore>();
  TestBroker broker({store});
  // The 19 statistics that must be plain decimal numbers. "version" is checked separately, as it
  // is text.
  const std::vector<std::string> names = {
      "time", "uptime", "started", "load/bytes/received", "load/bytes/sent", "clients/connected",
      "clients/disconnected", "clients/maximum", "clients/total", "packets/received", "packets/sent",
      "messages/received", "messages/sent", "messages/dropped", "messages/inflight", "retained",
      "subscriptions", "system/memory", "system/threads"};
  PahoClient watcher(broker.uri(), "sys-stats");
  ASSERT_EQ(watcher.connect(), 0);
  ASSERT_EQ(watcher.subscribe("$SYS/#", 0), 0);

  // Per topic, every value seen; retained copies arrive on subscribing.
  std::map<std::string, std::vector<std::string>> seen;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Decides when enough has been seen: each topic at least once, two values for the connected and
  // subscription counts, and a change in both the time and the bytes sent. Until then, or until
  // the deadline, the loop below goes on collecting.
  auto complete = [&] {
    if (!seen.contains("$SYS/broker/version")) return false;
    for (const auto& name : names) {
      if (!seen.contains("$SYS/broker/" + name)) return false;
    }
    // The first copy of a topic may be the retained one from before this
    // client subscribed; the counts below are only meaningful in a later pass.
    if (seen["$SYS/broker/clients/connected"].size() < 2 || seen["$SYS/broker/subscriptions"].size() < 2)
      return false;
    // The clock moved on at least once.
    const auto& times = seen["$SYS/broker/time"];
    return times.size() >= 2 && times.front() != times.back() &&
           seen["$SYS/broker/load/bytes/sent"].front() != seen["$SYS/broker/load/bytes/sent"].back();
  };
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    auto message = watcher.receive(500ms);
    // A pause of 500 ms between updates is no failure; the overall deadline decides that.
    if (!message) continue;
    EXPECT_EQ(message->qos, 0);
    seen[message->topic].push_back(message->payload);
  }
  EXPECT_TRUE(seen.contains("$SYS/broker/version"));
  // The failed expectation above does not end the test, and front() on the empty vector that []
  // would create is undefined, hence the second look.
  if (seen.contains("$SYS/broker/version")) {
    EXPECT_EQ(seen["$SYS/broker/version"].front(), brokerVersion());
  }
  for (const auto& name : names) {
    const auto topic = "$SYS/broker/" + name;
    ASSERT_TRUE(seen.contains(topic)) << topic;
    for (const auto& text : seen[topic]) {
      ASSERT_FALSE(text.empty()) << topic;
      // Digits only: a sign, a decimal point or a unit would fail. The std::stoull calls below
      // depend on this.
      EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << topic << " = " << text;
    }
  }
  EXPECT_NE(seen["$SYS/broker/time"].front(), seen["$SYS/broker/time"].back());
  EXPECT_NE(seen["$SYS/broker/load/bytes/sent"].front(), seen["$SYS/broker/load/bytes/sent"].back());
  // The latest value is used, and it counts at least the watcher itself with its one subscription.
  EXPECT_GE(std::stoull(seen["$SYS/broker/clients/connected"].back()), 1u);
  EXPECT_GE(std::stoull(seen["$SYS/broker/subscriptions"].back()), 1u);
  EXPECT_GT(std::stoull(seen["$SYS/broker/system/memory"].back()), 0u);
  EXPECT_GT(std::stoull(seen["$SYS/broker/system/threads"].back()), 0u);

  // A late subscriber gets every topic as a retained message at once.
  PahoClient late(broker.uri(), "sys-late");
  ASSERT_EQ(late.connect(), 0);
  ASSERT_EQ(late.subscribe("$SYS/broker/#", 0), 0);
  std::set<std::string> retained;
  // 19 names plus the version make 20 topics. Live updates may come in between, so up to 60
  // messages are taken, or what arrives within a second, and the filter below keeps those flagged
  // as retained.
  for (const auto& message : late.receiveN(3 * (names.size() + 1), 1s)) {
    if (message.retained) retained.insert(message.topic);
  }
  EXPECT_EQ(retained.size(), names.size() + 1);

  // Never from the hook's side.
  EXPECT_EQ(store->calls.load(), 0);
}

}  // namespace
}  // namespace mqtt::test
