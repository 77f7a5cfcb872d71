#pragma once

// The MQTT broker as a library: created with a logger, hooks and listeners
// added, served on a pool of network threads, closed in order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/metrics_text.hpp"
#include "mqtt/core/broker_options.hpp"
#include "mqtt/core/hook.hpp"

namespace mqtt {

// The broker's state and the operations on it (mqtt/core/broker_core.hpp).
class BrokerCore;

class Broker {
 public:
  explicit Broker(base::Logger& log, BrokerOptions opts = {});
  // Closes the broker if it is still serving.
  ~Broker();

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The network threads' context; others (the web viewer) may run on it too.
  // It runs from serve() until close().
  boost::asio::io_context& context();

  const BrokerOptions& options() const;

  // Calls the hook's init() and, when that succeeds, adds it behind the hooks
  // already added. Logs the hook's id.
  base::Status addHook(std::shared_ptr<Hook> hook);

  // Binds a listening socket now. `address` is "host:port" with an empty host
  // for all interfaces (":8883"), an IPv4 address ("127.0.0.1:0") or a bracketed
  // IPv6 address ("[::1]:1883"); port 0 picks a free port (see boundPort).
  // `tls` makes it a TLS listener; the caller configures the context
  // (certificates, client verification). Errors: a duplicate id, an address
  // that does not parse, a port that cannot be bound.
  base::Status addListener(std::string id, std::string address,
                           std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

  // The port a listener is bound to; 0 for an unknown id.
  std::uint16_t boundPort(std::string_view id) const;

  // Starts accepting on every listener, the housekeeping and the network
  // threads, and returns at once. An error means the broker did not start.
  base::Status serve();

  // Stops the listeners, disconnects every client, waits until every
  // connection task has ended, stops the network threads, then stops the
  // hooks. Idempotent. Must not be called from a broker thread.
  void close();

  // Closes every connection whose client `matches` (an MQTT 5 client gets a
  // DISCONNECT with `reason`), logging each with `why` as the message.
  // `matches` runs on each connection's own thread; returns at once.
  void closeClients(std::function<bool(const ClientInfo&)> matches, ReasonCode reason, std::string why);

  // Publishes a message of the broker's own, as if a client had published
  // it and every hook had accepted it: retained when `retain` is set (an
  // empty payload clears the retained message [MQTT-3.3.1-10]), forwarded to
  // each subscriber whose read access allows it, at the lower of `qos` and
  // the subscription's QoS. The publish hooks do not see it. Thread-safe;
  // returns at once. Before serve() and after close() nobody receives it,
  // though a retained message is kept.
  void publish(std::string topic, std::string payload, QoS qos, bool retain);
  // The same with a delivery tag: each QoS 1 delivery of the message that a
  // client completes with a successful PUBACK is reported to the hooks that
  // provide HookEvent::Delivered, with `tag` (not 0).
  void publish(std::string topic, std::string payload, QoS qos, bool retain, std::uint64_t tag);

  // The clients connected now whose subscriptions match `topic` and whose
  // read access allows it, each with every filter of its session.
  std::vector<Subscriber> subscribers(std::string_view topic) const;

  // Appends the broker's counters as metric families ("mqtt_..."): open
  // connections, logins accepted and refused, TLS handshake failures per
  // listener; messages received by QoS, queue-limit drops, publishes and
  // subscriptions not allowed, bytes in and out.
  void writeMetrics(base::MetricsText& out) const;

  // The listeners that do not accept connections (not yet started, or their
  // accept loop has ended).
  std::vector<std::string> closedListeners() const;

 private:
  struct Service;
  std::unique_ptr<Service> service_;
};

}  // namespace mqtt
