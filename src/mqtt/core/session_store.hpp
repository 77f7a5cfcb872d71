#pragma once

// All sessions by client identifier, and the rules by which a connection
// takes one over, starts a new one or leaves one behind. A session that ends
// is discarded and leaves the subscription index.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt/core/session.hpp"
#include "mqtt/core/subscriptions.hpp"

namespace mqtt {

class SessionStore {
 public:
  // `started` (the broker's start) makes the identifiers it assigns differ
  // from those of earlier runs.
  SessionStore(SessionLimits limits, SubscriptionIndex& subscriptions, std::chrono::system_clock::time_point started);

  // A client identifier for a client that sent none, unique to this broker.
  std::string assignClientID();

  struct Opened {
    std::shared_ptr<Session> session;
    bool present = false;                 // an existing session was resumed
    std::shared_ptr<ClientLink> previous;       // the connection that held the client id before
    std::shared_ptr<Session> replaced;    // a session ended by a clean start
  };

  // Opens the session for `clientId` on behalf of `peer`: resumes the existing
  // one, or starts a new one when there is none or `cleanStart` is set
  // [MQTT-3.1.2-4] [MQTT-3.1.2-5]. The session is claimed for `peer` before
  // this returns, so a connection that is being taken over can no longer
  // change it; a session a clean start replaced has ended.
  Opened open(const std::string& clientID, bool cleanStart, std::shared_ptr<ClientLink> peer,
              std::shared_ptr<const ClientInfo> info);

  // Ends the session when it is still the one stored under its id and no
  // connection holds it. Returns true when it has ended.
  bool endIfOffline(const std::shared_ptr<Session>& session);

  // Ends and returns the sessions whose expiry interval has passed.
  std::vector<std::shared_ptr<Session>> endExpired(Session::Clock::time_point now);

  std::size_t size() const;
  // A snapshot of every session.
  std::vector<std::shared_ptr<Session>> all() const;
  // QoS 1 and 2 messages in flight towards clients, over every session.
  std::size_t inflightTotal() const;

 private:
  // Discards the session and removes its subscriptions.
  void end(const std::shared_ptr<Session>& session);

  const SessionLimits limits_;
  SubscriptionIndex& subscriptions_;
  const std::chrono::system_clock::time_point started_;
  std::atomic<std::uint64_t> assignedIDs_{0};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace mqtt
