#pragma once

// The broker's statistics under $SYS/broker/, published as retained QoS 0
// messages straight to the subscribers (no hook sees them).

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "mqtt/core/connection_registry.hpp"
#include "mqtt/core/retained.hpp"
#include "mqtt/core/router.hpp"
#include "mqtt/core/session_store.hpp"
#include "mqtt/core/statistics.hpp"
#include "mqtt/core/subscriptions.hpp"

namespace mqtt {

class SysTopics {
 public:
  // One statistic: its topic below $SYS/broker/ and its value as text.
  struct Value {
    std::string_view name;
    std::string text;
  };
  static constexpr std::size_t kValueCount = 20;
  using Values = std::array<Value, kValueCount>;

  // `started` is when the broker started; its messages expire at the latest
  // `maxMessageExpiry` after they were published.
  SysTopics(const BrokerStats& stats, const SessionStore& sessions, const RetainedStore& retained,
            const SubscriptionIndex& subscriptions, const ConnectionRegistry& connections, Router& router,
            std::chrono::system_clock::time_point started, std::chrono::seconds maxMessageExpiry);

  // The statistics at `now`; `networkThreads` is how many threads serve the
  // connections.
  Values values(std::chrono::system_clock::time_point now, unsigned networkThreads) const;
  // Publishes values() at the present time.
  void publish(unsigned networkThreads);

 private:
  const BrokerStats& stats_;
  const SessionStore& sessions_;
  const RetainedStore& retained_;
  const SubscriptionIndex& subscriptions_;
  const ConnectionRegistry& connections_;
  Router& router_;
  const std::chrono::system_clock::time_point started_;
  const std::chrono::seconds maxMessageExpiry_;
};

}  // namespace mqtt
