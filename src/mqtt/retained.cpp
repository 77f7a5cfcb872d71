#include "mqtt/retained.hpp"

#include <mutex>

#include "mqtt/topic.hpp"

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
  std::shared_lock lock(mutex_);
  for (const auto& [topic, message] : byTopic_) {
    if (topicMatches(filter, topic)) out.push_back(message);
  }
  return out;
}

std::size_t RetainedStore::size() const {
  std::shared_lock lock(mutex_);
  return byTopic_.size();
}

}  // namespace mqtt
