#pragma once

// The hook interface through which the application takes part in the broker's
// decisions: who may connect, who may read or write which topic, and what
// happens to every message a client publishes.
//
// Two kinds of answer combine: a permission (login, ACL check) is given when
// any hook grants it, while a veto (ConnectVeto, TopicVeto) by any one hook
// refuses, whatever the permissions said. A hook that narrows what some
// clients may do is a veto, so that it holds beside a login hook that allows
// everything.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "mqtt/protocol/packet.hpp"

namespace mqtt {

// The events a hook can take part in. A hook declares the ones it handles
// through Hook::provides; the broker calls no other event operation of it.
enum class HookEvent {
  ConnectAuthenticate,
  ACLCheck,
  Publish,
  ConnectVeto,
  TopicVeto,
  Subscribed,
  Delivered,
};

// What a client does with a topic, as a topic veto is asked about it.
enum class TopicUse {
  Publish,    // a PUBLISH of the client, or its will
  Subscribe,  // a filter of its SUBSCRIBE
  Deliver,    // a message on its way to the client
};

// The certificate a TLS client presented and the handshake verified.
struct PeerCertificate {
  // At most this many bytes of common name are kept; X.509 allows no longer
  // one (ub-common-name, RFC 5280), and a longer one is treated as none.
  static constexpr std::size_t kMaxCommonNameBytes = 64;

  std::string commonName;  // the subject's CN as UTF-8; empty when it has none
  std::string serial;      // upper-case hex, without leading zero bytes (as OpenSSL's BN_bn2hex writes it)
};

// What the broker knows about a connected (or connecting) client. Handed to
// every hook call; valid for the duration of the call only.
struct ClientInfo {
  std::string id;        // client identifier (the assigned one when the client sent none)
  std::string listener;  // id of the listener the client came in on
  std::string remote;    // remote address as "ip:port" ("[ip]:port" for IPv6)
  ProtocolVersion version = ProtocolVersion::V311;
  std::optional<std::string> username;
  bool tls = false;  // came in on a TLS listener
  // Set once the TLS handshake has verified a client certificate, before the
  // CONNECT is read; unchanged afterwards.
  // Shared and apart from the client's other data: only clients with a
  // certificate pay for it, and idle connections are most of what a broker holds.
  std::shared_ptr<const PeerCertificate> certificate;
};

// One publish of a batch (Hook::onPublishBatch): who sent it, the packet,
// and once the hook has returned what onPublish would have returned.
struct PublishCall {
  const ClientInfo* client = nullptr;
  Publish packet = {};
  base::Result<Publish> result = {};
};

// The most a batch of publishes holds (Hook::publishBatching): publishes, and
// bytes of their topics and payloads; a first publish larger than that is a
// batch of its own.
struct PublishBatching {
  std::size_t maxPublishes = 1;
  std::size_t maxBytes = 0;
};

// A message of the broker's own, published with a delivery tag, whose QoS 1
// delivery a client has completed with its PUBACK [MQTT-4.3.2].
struct Delivery {
  std::string_view topic;
  std::uint64_t tag = 0;
  // The filters the client's session is subscribed to at that moment.
  const std::vector<std::string>& filters;
};

// A connected client with a subscription that matches a topic
// (Broker::subscribers).
struct Subscriber {
  std::shared_ptr<const ClientInfo> client;
  std::vector<std::string> filters;  // every filter of its session, not only the matching ones
};

// Default behaviour for everything: a hook overrides only what it provides.
// Hooks are called from many connections at once and must be thread-safe.
class Hook {
 public:
  virtual ~Hook() = default;

  // Names the hook in the broker's log lines.
  virtual std::string_view id() const = 0;
  virtual bool provides(HookEvent) const { return false; }

  // Called once when the hook is added; an error refuses the hook.
  virtual base::Status init() { return {}; }
  // Called once when the broker closes, after every connection has ended.
  virtual void stop() {}

  // True accepts the connection. Hooks are asked in the order they were added;
  // the first true answer wins; no true answer refuses the client.
  // Runs on the broker's blocking-work pool, never on a network thread.
  virtual bool onConnectAuthenticate(const ClientInfo&, const Connect&) { return false; }

  // True allows the action. `write` is true for a publish, false for a
  // subscription filter or a delivery. Any hook answering true allows it.
  // Runs on the network threads, on the delivery path: it must not block.
  virtual bool onACLCheck(const ClientInfo&, std::string_view /*topic*/, bool /*write*/) { return false; }

  // Asked once the login hooks have accepted a client; a text refuses it
  // with CONNACK "not authorized" and is logged as the reason. The refusal
  // counts as one for the client's certificate. Runs on the client's network
  // thread: must not block.
  virtual std::optional<std::string> onConnectVeto(const ClientInfo&) { return std::nullopt; }

  // True refuses the use of `topic` (a topic name, or for Subscribe a filter,
  // without a $share prefix) whatever the ACL check answered. Runs on the
  // network threads, for Deliver on the delivery path: must not block.
  virtual bool onTopicVeto(const ClientInfo&, std::string_view /*topic*/, TopicUse) { return false; }

  // A client's subscription to `filter` (without a $share prefix; shared
  // subscriptions are not reported) has been added, after its SUBACK and the
  // retained messages were queued, so a message the hook publishes now goes
  // to it behind them. Runs on the client's network thread: must not block.
  virtual void onSubscribed(const ClientInfo&, std::string_view /*filter*/) {}

  // A client has acknowledged a message the broker published with a tag
  // (Broker::publish). Only successful PUBACKs count, neither a PUBACK with a
  // failure reason code (MQTT 5) nor a delivery at QoS 0. Runs on the
  // client's network thread: must not block.
  virtual void onDelivered(const ClientInfo&, const Delivery&) {}

  // Called for every PUBLISH the broker accepted from a client, before it is
  // retained, forwarded or acknowledged, with a topic alias already resolved.
  // May block (it runs on the broker's blocking-work pool, or where
  // publishExecutor says, and the publishing connection waits for it; other
  // connections are served meanwhile).
  // Returns the packet to go on with, or an error meaning "not accepted":
  // the broker then neither acknowledges, forwards nor retains the message and
  // closes the client's connection (MQTT 5: DISCONNECT 0x80) so that the client
  // sends it again after reconnecting.
  virtual base::Result<Publish> onPublish(const ClientInfo&, Publish pk) { return pk; }

  // Where the publish hooks run, when this hook wants them elsewhere than on
  // the blocking-work pool. A hook whose work is serialised anyway (one
  // database connection) names one thread of its own: a publish then costs a
  // hand-off there and one back, instead of a pool thread that wakes only to
  // queue behind the others for the hook's lock. Asked once, when the hook is
  // added; the executor must run work until stop() has returned.
  virtual std::optional<boost::asio::any_io_executor> publishExecutor() { return std::nullopt; }

  // Batches of publishes, for a hook that does several at once more cheaply
  // than one after another (a store that commits them together). Asked once,
  // when the hook is added, and only of the hook whose publishExecutor the
  // broker uses. With bounds, the broker queues the publishes of all
  // connections instead of handing each to the executor on its own: a
  // batch is what waits in the queue when the executor gets to it, up to
  // the bounds, in the order the publishes arrived, and the publishing
  // connections all resume once onPublishBatch has returned. Nothing waits
  // for a batch to fill (no timer): a publish that finds the executor idle
  // is a batch of one at once.
  virtual std::optional<PublishBatching> publishBatching() { return std::nullopt; }
  // The batch: sets every call's result as onPublish would return it, where
  // the same rules apply. The default calls onPublish for each in turn.
  virtual void onPublishBatch(std::span<PublishCall> calls) {
    for (PublishCall& call : calls) call.result = onPublish(*call.client, std::move(call.packet));
  }
};

// The broker's own authenticator: accepts every connection and allows every
// publish and subscription.
class AllowAllHook : public Hook {
 public:
  static constexpr std::string_view kID = "allow-all-auth";

  std::string_view id() const override { return kID; }
  bool provides(HookEvent e) const override {
    return e == HookEvent::ConnectAuthenticate || e == HookEvent::ACLCheck;
  }
  bool onConnectAuthenticate(const ClientInfo&, const Connect&) override { return true; }
  bool onACLCheck(const ClientInfo&, std::string_view, bool) override { return true; }
};

}  // namespace mqtt
