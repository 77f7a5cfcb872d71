#pragma once

// The hook interface through which the application takes part in the broker's
// decisions: who may connect, who may read or write which topic, and what
// happens to every message a client publishes.

#include <optional>
#include <string>
#include <string_view>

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
