#pragma once

// The retained message of every topic that has one.

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mqtt/core/message.hpp"

namespace mqtt {

class RetainedStore {
 public:
  // Stores the message as its topic's retained message, replacing the one
  // before; an empty payload removes it instead and is not stored itself
  // [MQTT-3.3.1-5] [MQTT-3.3.1-10] [MQTT-3.3.1-11].
  void apply(const MessagePtr& message);
  // The retained messages whose topics match `filter` (a shared prefix
  // removed), expired ones left out.
  std::vector<MessagePtr> matching(std::string_view filter) const;
  // Drops the retained messages that have expired; returns how many.
  std::size_t removeExpired(Message::Clock::time_point now);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, MessagePtr> byTopic_;
};

}  // namespace mqtt
