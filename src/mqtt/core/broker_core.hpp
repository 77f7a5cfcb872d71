#pragma once

// The broker's shared state and the operations every connection uses: hooks,
// sessions, subscriptions, retained messages, routing, wills, statistics,
// housekeeping and the registry of live connections. Its state is reached
// through the member functions below only. The network side (listeners,
// threads, connections) lives in mqtt/net and mqtt/broker.cpp. Internal to
// the library.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/logger.hpp"
#include "base/metrics_text.hpp"
#include "base/net/hand_back.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/core/client_link.hpp"
#include "mqtt/core/hook_chain.hpp"
#include "mqtt/core/message.hpp"
#include "mqtt/core/retained.hpp"
#include "mqtt/core/session_store.hpp"
#include "mqtt/core/subscriptions.hpp"

namespace mqtt {

std::int64_t steadyMillis();

// Counters for the statistics topics and the metrics.
struct BrokerStats {
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> packetsReceived{0};
  std::atomic<std::uint64_t> packetsSent{0};
  // Accepted publishes, by the QoS they were sent with.
  std::array<std::atomic<std::uint64_t>, 3> messagesReceived{};
  std::atomic<std::uint64_t> messagesSent{0};
  std::atomic<std::uint64_t> messagesDropped{0};
  // Of messagesDropped: those a subscriber's full queue could not take.
  std::atomic<std::uint64_t> queueLimitDrops{0};
  std::atomic<std::uint64_t> clientsConnected{0};
  std::atomic<std::uint64_t> clientsMaximum{0};
  std::atomic<std::uint64_t> clientsTotal{0};
};

// Counters of one listener's connections.
struct ListenerStats {
  // Accepted sockets not yet closed.
  std::atomic<std::uint64_t> open{0};
  // Clients let in (CONNACK with success).
  std::atomic<std::uint64_t> accepted{0};
  // Connections turned away before they were let in: a wrong login, a
  // missing or foreign client certificate, a CONNECT (or what came instead)
  // that breaks the MQTT standard.
  std::atomic<std::uint64_t> refusedLogin{0};
  std::atomic<std::uint64_t> refusedCertificate{0};
  std::atomic<std::uint64_t> refusedProtocol{0};
  // Every failed TLS handshake, those for the certificate included.
  std::atomic<std::uint64_t> tlsHandshakeFailures{0};
};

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
  ListenerStats& listenerStats(const std::string& id);
  // Calls `visit(id, stats)` for every listener's counters, ordered by id.
  template <class Visit>
  void forEachListenerStats(Visit&& visit) const {
    std::lock_guard lock(listenerStatsMutex_);
    for (const auto& [id, stats] : listenerStats_) visit(id, *stats);
  }
  // Where the network threads, the connections and housekeeping run.
  boost::asio::io_context& context() { return ioc_; }
  // Set once close() has begun: no new client is let in.
  bool closing() const { return closing_.load(); }

  // ---- hooks ----

  // Only before serving. Calls the hook's init() and, when that succeeds,
  // adds it behind the others.
  base::Status addHook(std::shared_ptr<Hook> hook);
  bool hasPublishHooks() const { return hooks_.hasPublishHooks(); }
  bool allowed(const ClientInfo& client, std::string_view topic, bool write) const {
    return hooks_.allowed(client, topic, write);
  }
  // The login hooks, run on the blocking-work pool; resumes the caller on its
  // own executor. `client` and `connect` must live until it completes.
  boost::asio::awaitable<bool> authenticate(const ClientInfo* client, const Connect& connect);
  // The publish hooks, run where they asked to run (else the pool); the
  // packet is moved in, and what the hooks return comes back.
  boost::asio::awaitable<base::Result<Publish>> publishThroughHooks(const ClientInfo* client, Publish& publish);

  // ---- sessions and subscriptions ----

  std::string assignClientId();
  // Opens (resumes or starts) the session of a connecting client for `peer`,
  // and ends the session a clean start replaced.
  SessionStore::Opened openSession(const std::string& clientId, bool cleanStart, std::shared_ptr<ClientLink> peer,
                                   std::shared_ptr<const ClientInfo> info);
  // The connection of a session that ends with it has gone: the session ends.
  void endSessionIfOffline(const std::shared_ptr<Session>& session);
  // Adds a subscription to the index and to the session's filters. Returns
  // whether it is new (not a replacement); nothing is kept when the session
  // has been discarded meanwhile (taken over by a clean start).
  bool subscribe(const std::shared_ptr<Session>& session, const std::string& filter,
                 const Subscription& subscription);
  // Removes a subscription; false when there was none.
  bool unsubscribe(const std::shared_ptr<Session>& session, const std::string& filter);

  // ---- messages ----

  // Retains (when flagged) and forwards a message that has been accepted.
  void route(const MessagePtr& message);
  // Sends the retained messages matching a new subscription [MQTT-3.3.1-6].
  void sendRetained(const std::shared_ptr<Session>& session, const std::string& filter,
                    const Subscription& subscription);

  // ---- wills ----

  // A will whose publication waits for its Will Delay Interval.
  struct DelayedWill {
    std::shared_ptr<const ClientInfo> client;
    Will will;
    Message::Clock::time_point due;
  };
  // Publishes a will as its client's message, unless the client may not
  // publish to its topic or the topic is the broker's own.
  void publishWill(const ClientInfo& client, Will will);
  // Holds a will until `due`, replacing one held for the same client id.
  void delayWill(const std::string& clientId, DelayedWill will);
  // Takes back the will held for a client id, if any.
  std::optional<DelayedWill> takeDelayedWill(const std::string& clientId);

  // ---- live connections ----

  void addConnection(const std::shared_ptr<ClientLink>& connection);
  void removeConnection(const ClientLink* connection);
  std::size_t connectionCount();

  // ---- running and stopping, for the broker's service (broker.cpp) ----

  // Starts housekeeping on the context; `threads` is how many network threads
  // run it (for the statistics).
  void startHousekeeping(unsigned threads);
  // Stops letting clients in.
  void beginClose() { closing_ = true; }
  // Asks every connection to close, waits up to `grace`, then cuts the rest
  // and waits until every connection has ended.
  void closeConnections(std::chrono::steady_clock::duration grace);
  void stopHousekeeping();
  // Waits for the blocking work in progress and stops every hook; once.
  void stopHooks();

 private:
  // Forwards to every subscriber whose read access allows it.
  void forward(const MessagePtr& message);
  // Counts a message a full session queue could not take, and logs the first
  // of a run of them.
  void noteDropped(Session& session);
  // Removes the session's subscriptions and drops its messages.
  void endSession(const std::shared_ptr<Session>& session);

  void housekeeping();
  // Publishes the statistics under $SYS/broker/ as retained QoS 0 messages,
  // straight to the subscribers (no hook sees them).
  void publishSys();
  std::vector<std::shared_ptr<ClientLink>> liveConnections();
  // Publishes the delayed wills that are due, or whose session has ended.
  void publishDueWills(Message::Clock::time_point now, const std::vector<std::shared_ptr<Session>>& ended);
  // Discards expired messages from every session and the retained store.
  void discardExpired(Message::Clock::time_point now);
  // Returns freed heap pages to the system after many connections came or went.
  void trimHeapAfterChurn();

  base::Logger& log_;
  const BrokerOptions options_;
  boost::asio::io_context ioc_;
  // Hooks' results on their way back to the network threads; declared after
  // ioc_ and before everything that runs hooks.
  base::net::HandBack handBack_{ioc_};
  boost::asio::thread_pool hookPool_;
  HookChain hooks_;
  SessionStore sessions_;
  SubscriptionIndex subscriptions_;
  RetainedStore retained_;
  BrokerStats stats_;
  mutable std::mutex listenerStatsMutex_;
  std::map<std::string, std::unique_ptr<ListenerStats>, std::less<>> listenerStats_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::atomic<bool> closing_{false};
  std::atomic<bool> hooksStopped_{false};
  std::atomic<std::uint64_t> clientIdCounter_{0};

  std::mutex connectionsMutex_;
  std::condition_variable connectionsGone_;
  std::unordered_map<const ClientLink*, std::weak_ptr<ClientLink>> connections_;

  std::mutex willsMutex_;
  std::unordered_map<std::string, DelayedWill> delayedWills_;

  std::optional<boost::asio::steady_timer> housekeepingTimer_;
  unsigned networkThreads_ = 0;        // for the statistics
  std::size_t connectionsAtTrim_ = 0;  // live connections at the last trim (housekeeping only)
  const boost::asio::any_io_executor hookPoolExecutor_ = hookPool_.get_executor();
};

}  // namespace mqtt
