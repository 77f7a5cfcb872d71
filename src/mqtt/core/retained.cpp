#include "mqtt/core/retained.hpp"

#include <mutex>

#include "mqtt/protocol/topic.hpp"

namespace mqtt {

void RetainedStore::apply(const MessagePtr& message) {
  std::unique_lock lock(mutex_);
  if (message->publish.payload.empty()) {
    byTopic_.erase(message->publish.topic);
    return;
  }
  byTopic_.insert_or_assign(message->publish.topic, message);
}

std::vector<MessagePtr> RetainedStore::matching(std::string_view filter) const {
  std::vector<MessagePtr> out;
  const auto now = Message::Clock::now();
  std::shared_lock lock(mutex_);
  for (const auto& [topic, message] : byTopic_) {
    if (!message->expired(now) && topicMatches(filter, topic)) out.push_back(message);
  }
  return out;
}

std::size_t RetainedStore::removeExpired(Message::Clock::time_point now) {
  std::unique_lock lock(mutex_);
  return std::erase_if(byTopic_, [now](const auto& entry) { return entry.second->expired(now); });
}

std::size_t RetainedStore::size() const {
  std::shared_lock lock(mutex_);
  return byTopic_.size();
}

}  // namespace mqtt
