#pragma once

// Wills: published as their client's message when a connection ends without
// DISCONNECT, or held back for their Will Delay Interval until they are due,
// their session has ended or their client has come back. Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt/core/hook_chain.hpp"
#include "mqtt/core/message.hpp"
#include "mqtt/core/router.hpp"

namespace mqtt {

class Session;

// A will whose publication waits for its Will Delay Interval.
struct DelayedWill {
  std::shared_ptr<const ClientInfo> client;
  Will will;
  Message::Clock::time_point due;
};

class Wills {
 public:
  // A will's message expires at the latest `maxMessageExpiry` after it was
  // published.
  Wills(const HookChain& hooks, Router& router, std::chrono::seconds maxMessageExpiry);

  // Publishes a will as its client's message, unless the client may not
  // publish to its topic or the topic is the broker's own.
  void publish(const ClientInfo& client, Will will);

  // Holds a will until `due`, replacing one held for the same client id.
  void delay(const std::string& clientID, DelayedWill will);
  // Takes back the will held for a client id, if any.
  std::optional<DelayedWill> take(const std::string& clientID);
  // Takes the held wills that are due at `now`, and those of the sessions
  // that have ended, whichever comes first [MQTT-3.1.3-9]; those of ended
  // sessions first.
  std::vector<DelayedWill> takeDue(Message::Clock::time_point now,
                                   const std::vector<std::shared_ptr<Session>>& ended);
  // Publishes what takeDue() takes.
  void publishDue(Message::Clock::time_point now, const std::vector<std::shared_ptr<Session>>& ended);

 private:
  const HookChain& hooks_;
  Router& router_;
  const std::chrono::seconds maxMessageExpiry_;
  std::mutex mutex_;
  std::unordered_map<std::string, DelayedWill> delayed_;
};

}  // namespace mqtt
