#pragma once

// Where accepted messages go: to the retained store when flagged, and to
// every session whose subscriptions match and whose read access allows it.
// Also the way into the subscription index for SUBSCRIBE and UNSUBSCRIBE,
// and the retained messages a new subscription is sent. Thread-safe.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "mqtt/core/broker_options.hpp"
#include "mqtt/core/hook_chain.hpp"
#include "mqtt/core/message.hpp"
#include "mqtt/core/retained.hpp"
#include "mqtt/core/statistics.hpp"
#include "mqtt/core/subscriptions.hpp"

namespace mqtt {

class Session;

class Router {
 public:
  Router(SubscriptionIndex& subscriptions, RetainedStore& retained, const HookChain& hooks, BrokerStats& stats,
         base::Logger& log, const BrokerOptions& options);

  // Adds a subscription to the index and to the session's filters. Returns
  // whether it is new (not a replacement); nothing is kept when the session
  // has been discarded meanwhile (taken over by a clean start).
  bool subscribe(const std::shared_ptr<Session>& session, const std::string& filter,
                 const Subscription& subscription);
  // Removes a subscription; false when there was none.
  bool unsubscribe(const std::shared_ptr<Session>& session, const std::string& filter);

  // Retains (when flagged) and forwards a message that has been accepted.
  void route(const MessagePtr& message);
  // The clients, connected now, whose subscriptions match `topic` and whose
  // read access allows it: those a message of the broker's own to `topic`
  // would reach at once.
  std::vector<Subscriber> subscribers(std::string_view topic) const;
  // Sends the retained messages matching a new subscription [MQTT-3.3.1-6].
  void sendRetained(const std::shared_ptr<Session>& session, const std::string& filter,
                    const Subscription& subscription);

 private:
  // Forwards to every subscriber whose read access allows it.
  void forward(const MessagePtr& message);
  // Counts a message a full session queue could not take, and logs the first
  // of a run of them.
  void noteDropped(Session& session);

  SubscriptionIndex& subscriptions_;
  RetainedStore& retained_;
  const HookChain& hooks_;
  BrokerStats& stats_;
  base::Logger& log_;
  const bool retainAvailable_;
  const std::size_t maxQueuedMessages_;
};

}  // namespace mqtt
