#pragma once

// The broker's shared state and the operations every connection uses:
// hooks, sessions, subscriptions, retained messages, routing, statistics and
// the registry of live connections. Internal to the library.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/logger.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/core/hook_chain.hpp"
#include "mqtt/core/message.hpp"
#include "mqtt/core/retained.hpp"
#include "mqtt/core/session_store.hpp"
#include "mqtt/core/subscriptions.hpp"

namespace mqtt {

class Listener;

// What housekeeping and close() need of a connection. Thread-safe.
class ConnectionControl : public Peer {
 public:
  // Closes at once, without a word to the client.
  virtual void abort() = 0;

  // Milliseconds on the steady clock of the last packet (or of the accept
  // before CONNECT) and the silence after which the connection is dropped
  // (0: never).
  std::atomic<std::int64_t> lastActivityMs{0};
  std::atomic<std::int64_t> idleLimitMs{0};
  // Set when the connection was asked to close: past it, it is cut.
  std::atomic<std::int64_t> closeDeadlineMs{0};
};

std::int64_t steadyMillis();

// Counters for the statistics topics.
struct BrokerStats {
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> packetsReceived{0};
  std::atomic<std::uint64_t> packetsSent{0};
  std::atomic<std::uint64_t> messagesReceived{0};
  std::atomic<std::uint64_t> messagesSent{0};
  std::atomic<std::uint64_t> messagesDropped{0};
  std::atomic<std::uint64_t> clientsConnected{0};
  std::atomic<std::uint64_t> clientsMaximum{0};
  std::atomic<std::uint64_t> clientsTotal{0};
};

class BrokerCore {
 public:
  BrokerCore(base::Logger& log, BrokerOptions options);
  ~BrokerCore();

  base::Logger& log;
  const BrokerOptions options;
  boost::asio::io_context ioc;
  boost::asio::thread_pool hookPool;
  HookChain hooks;
  // Where the publish hooks run: the executor a publish hook named, else the pool.
  const boost::asio::any_io_executor& publishHookExecutor() const {
    return hooks.publishExecutor() ? *hooks.publishExecutor() : hookPoolExecutor_;
  }
  SessionStore sessions;
  SubscriptionIndex subscriptions;
  RetainedStore retained;
  BrokerStats stats;
  const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();

  // Retains (when flagged) and forwards a message that has been accepted.
  void route(const MessagePtr& message);
  // Forwards to every subscriber whose read access allows it.
  void forward(const MessagePtr& message);
  // Sends the retained messages matching a new subscription [MQTT-3.3.1-6].
  void sendRetained(const std::shared_ptr<Session>& session, const std::string& filter,
                    const Subscription& subscription);
  // Counts a message a full session queue could not take, and logs the first
  // of a run of them.
  void noteDropped(Session& session);
  // Removes the session's subscriptions and drops its messages.
  void endSession(const std::shared_ptr<Session>& session);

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

  std::string assignClientId();

  // Live connections, for housekeeping and close().
  void addConnection(const std::shared_ptr<ConnectionControl>& connection);
  void removeConnection(const ConnectionControl* connection);
  bool closing() const { return closing_.load(); }

  base::Status addHook(std::shared_ptr<Hook> hook);
  base::Status addListener(std::string id, std::string address, std::shared_ptr<boost::asio::ssl::context> tls);
  std::uint16_t boundPort(std::string_view id) const;
  base::Status serve();
  void close();

 private:
  void startHousekeeping();
  void housekeeping();
  // Publishes the statistics under $SYS/broker/ as retained QoS 0 messages,
  // straight to the subscribers (no hook sees them).
  void publishSys();
  std::size_t taskCount();
  std::vector<std::shared_ptr<ConnectionControl>> liveConnections();

  mutable std::mutex mutex_;  // listeners_, state
  std::map<std::string, std::unique_ptr<Listener>, std::less<>> listeners_;
  bool serving_ = false;
  bool closed_ = false;
  std::atomic<bool> closing_{false};

  std::mutex connectionsMutex_;
  std::condition_variable connectionsGone_;
  std::unordered_map<const ConnectionControl*, std::weak_ptr<ConnectionControl>> connections_;

  // Publishes the delayed wills that are due, or whose session has ended.
  void publishDueWills(Message::Clock::time_point now, const std::vector<std::shared_ptr<Session>>& ended);
  // Discards expired messages from every session and the retained store.
  void discardExpired(Message::Clock::time_point now);

  std::mutex willsMutex_;
  std::unordered_map<std::string, DelayedWill> delayedWills_;

  // Returns freed heap pages to the system after many connections came or went.
  void trimHeapAfterChurn();
  std::size_t connectionsAtTrim_ = 0;  // live connections at the last trim (housekeeping only)

  std::optional<boost::asio::steady_timer> housekeepingTimer_;
  std::vector<std::thread> threads_;
  const boost::asio::any_io_executor hookPoolExecutor_ = hookPool.get_executor();
  std::atomic<std::uint64_t> clientIdCounter_{0};
};

}  // namespace mqtt
