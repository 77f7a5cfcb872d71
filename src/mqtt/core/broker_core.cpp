#include "mqtt/core/broker_core.hpp"

namespace mqtt {

BrokerCore::BrokerCore(base::Logger& logger, BrokerOptions opts)
    : log_(logger),
      options_(std::move(opts)),
      hooks_(ioc_, log_, options_.hookThreads),
      sessions_(SessionLimits{options_.maxInflightMessages, options_.maxQueuedMessages}, subscriptions_, started_),
      router_(subscriptions_, retained_, hooks_.chain(), stats_, log_, options_),
      wills_(hooks_.chain(), router_, options_.maxMessageExpiry),
      expiry_(sessions_, wills_, retained_, stats_),
      sys_(stats_, sessions_, retained_, subscriptions_, connections_, router_, started_, options_.maxMessageExpiry),
      housekeeping_(ioc_, closing_, options_.housekeepingInterval, connections_, expiry_, sys_, options_.sysTopics) {}

// Hooks stop before any part they might still reach goes away.
BrokerCore::~BrokerCore() { stopHooks(); }

}  // namespace mqtt
