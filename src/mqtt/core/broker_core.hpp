#pragma once

// The broker's shared state and the operations every connection uses, put
// together from the parts that hold them: hooks (hook_runner), sessions and
// their takeover (session_store), subscriptions and routing (router),
// retained messages (retained), wills (wills), expiry (session_expiry),
// $SYS (sys_topics), housekeeping, the live connections
// (connection_registry) and the counters (statistics). The network side
// (listeners, threads, connections) lives in mqtt/net and mqtt/broker.cpp.
// Internal to the library.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "mqtt/core/broker_options.hpp"
#include "mqtt/core/connection_registry.hpp"
#include "mqtt/core/hook_runner.hpp"
#include "mqtt/core/housekeeping.hpp"
#include "mqtt/core/message.hpp"
#include "mqtt/core/retained.hpp"
#include "mqtt/core/router.hpp"
#include "mqtt/core/session_expiry.hpp"
#include "mqtt/core/session_store.hpp"
#include "mqtt/core/statistics.hpp"
#include "mqtt/core/subscriptions.hpp"
#include "mqtt/core/sys_topics.hpp"
#include "mqtt/core/wills.hpp"

namespace mqtt {

class BrokerCore {
 public:
  BrokerCore(base::Logger& log, BrokerOptions options);
  ~BrokerCore();
  BrokerCore(const BrokerCore&) = delete;
  BrokerCore& operator=(const BrokerCore&) = delete;

  base::Logger& log() const { return log_; }
  const BrokerOptions& options() const { return options_; }
  BrokerStats& stats() { return stats_; }
  const BrokerStats& stats() const { return stats_; }
  // The counters of the listener `id`, made on first use; they live as long
  // as the core, so connections may hold them beyond their listener.
  ListenerStats& listenerStats(const std::string& id) { return listenerStats_.of(id); }
  // Calls `visit(id, stats)` for every listener's counters, ordered by id.
  template <class Visit>
  void forEachListenerStats(Visit&& visit) const {
    listenerStats_.forEach(std::forward<Visit>(visit));
  }
  // Where the network threads, the connections and housekeeping run.
  boost::asio::io_context& context() { return ioc_; }
  // Set once close() has begun: no new client is let in.
  bool closing() const { return closing_.load(); }

  // ---- hooks ----

  // Only before serving. Calls the hook's init() and, when that succeeds,
  // adds it behind the others.
  base::Status addHook(std::shared_ptr<Hook> hook) { return hooks_.add(std::move(hook)); }
  bool hasPublishHooks() const { return hooks_.chain().hasPublishHooks(); }
  bool allowed(const ClientInfo& client, std::string_view topic, TopicUse use) const {
    return hooks_.chain().allowed(client, topic, use);
  }
  std::optional<std::string> connectVeto(const ClientInfo& client) const { return hooks_.chain().connectVeto(client); }
  void subscribed(const ClientInfo& client, std::string_view filter) const {
    hooks_.chain().subscribed(client, filter);
  }
  bool hasDeliveredHooks() const { return hooks_.chain().hasDeliveredHooks(); }
  void delivered(const ClientInfo& client, const Delivery& delivery) const {
    hooks_.chain().delivered(client, delivery);
  }
  // The login hooks, run on the blocking-work pool; resumes the caller on its
  // own executor. `client` and `connect` must live until it completes.
  boost::asio::awaitable<bool> authenticate(const ClientInfo* client, const Connect& connect) {
    return hooks_.authenticate(client, connect);
  }
  // The publish hooks, run where they asked to run (else the pool); the
  // packet is moved in, and what the hooks return comes back.
  boost::asio::awaitable<base::Result<Publish>> publishThroughHooks(const ClientInfo* client, Publish& publish) {
    return hooks_.publish(client, publish);
  }

  // ---- sessions and subscriptions ----

  std::string assignClientID() { return sessions_.assignClientID(); }
  // Opens (resumes or starts) the session of a connecting client for `peer`,
  // and ends the session a clean start replaced.
  SessionStore::Opened openSession(const std::string& clientID, bool cleanStart, std::shared_ptr<ClientLink> peer,
                                   std::shared_ptr<const ClientInfo> info) {
    return sessions_.open(clientID, cleanStart, std::move(peer), std::move(info));
  }
  // The connection of a session that ends with it has gone: the session ends.
  void endSessionIfOffline(const std::shared_ptr<Session>& session) { sessions_.endIfOffline(session); }
  // Adds a subscription to the index and to the session's filters. Returns
  // whether it is new (not a replacement); nothing is kept when the session
  // has been discarded meanwhile (taken over by a clean start).
  bool subscribe(const std::shared_ptr<Session>& session, const std::string& filter,
                 const Subscription& subscription) {
    return router_.subscribe(session, filter, subscription);
  }
  // Removes a subscription; false when there was none.
  bool unsubscribe(const std::shared_ptr<Session>& session, const std::string& filter) {
    return router_.unsubscribe(session, filter);
  }

  // ---- messages ----

  // Retains (when flagged) and forwards a message that has been accepted.
  void route(const MessagePtr& message) { router_.route(message); }
  // Routes a message of the broker's own (no client published it): stamped
  // with the broker's expiry cap, retained when flagged, forwarded to every
  // subscriber whose read access allows it.
  // A non-zero `tag` is handed to the Delivered hooks with each completed
  // QoS 1 delivery of it.
  void publishOwn(Publish publish, std::uint64_t tag = 0) {
    auto message = std::make_shared<Message>();
    message->publish = std::move(publish);
    message->tag = tag;
    stampExpiry(*message, options_.maxMessageExpiry);
    router_.route(message);
  }
  // The connected clients a message to `topic` would go to now (Router::subscribers).
  std::vector<Subscriber> subscribers(std::string_view topic) const { return router_.subscribers(topic); }
  // Sends the retained messages matching a new subscription [MQTT-3.3.1-6].
  void sendRetained(const std::shared_ptr<Session>& session, const std::string& filter,
                    const Subscription& subscription) {
    router_.sendRetained(session, filter, subscription);
  }

  // ---- wills ----

  using DelayedWill = mqtt::DelayedWill;
  // Publishes a will as its client's message, unless the client may not
  // publish to its topic or the topic is the broker's own.
  void publishWill(const ClientInfo& client, Will will) { wills_.publish(client, std::move(will)); }
  // Holds a will until `due`, replacing one held for the same client id.
  void delayWill(const std::string& clientID, DelayedWill will) { wills_.delay(clientID, std::move(will)); }
  // Takes back the will held for a client id, if any.
  std::optional<DelayedWill> takeDelayedWill(const std::string& clientID) { return wills_.take(clientID); }

  // ---- live connections ----

  void addConnection(const std::shared_ptr<ClientLink>& connection) { connections_.add(connection); }
  void removeConnection(const ClientLink* connection) { connections_.remove(connection); }
  std::size_t connectionCount() { return connections_.count(); }
  // Closes the connections `order` names (ConnectionRegistry::closeWhere).
  void closeClients(const std::shared_ptr<const CloseOrder>& order) { connections_.closeWhere(order); }

  // ---- running and stopping, for the broker's service (broker.cpp) ----

  // Starts housekeeping on the context; `threads` is how many network threads
  // run it (for the statistics).
  void startHousekeeping(unsigned threads) { housekeeping_.start(threads); }
  // Stops letting clients in.
  void beginClose() { closing_ = true; }
  // Asks every connection to close, waits up to `grace`, then cuts the rest
  // and waits until every connection has ended.
  void closeConnections(std::chrono::steady_clock::duration grace) { connections_.closeAll(grace); }
  void stopHousekeeping() { housekeeping_.stop(); }
  // Waits for the blocking work in progress and stops every hook; once.
  void stopHooks() { hooks_.stop(); }

 private:
  base::Logger& log_;
  const BrokerOptions options_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::atomic<bool> closing_{false};
  boost::asio::io_context ioc_;
  // Declared after ioc_, where it hands results back, and before everything
  // that runs hooks.
  HookRunner hooks_;
  BrokerStats stats_;
  ListenerStatsTable listenerStats_;
  // Declared before the sessions and subscriptions, which may hold the last
  // reference to a connection that removes itself here when it ends.
  ConnectionRegistry connections_;
  SubscriptionIndex subscriptions_;
  RetainedStore retained_;
  SessionStore sessions_;
  Router router_;
  Wills wills_;
  SessionExpiry expiry_;
  SysTopics sys_;
  Housekeeping housekeeping_;
};

}  // namespace mqtt
