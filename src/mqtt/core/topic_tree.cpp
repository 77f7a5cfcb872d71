#include "mqtt/core/topic_tree.hpp"

#include "mqtt/protocol/topic.hpp"

namespace mqtt::topic_tree_detail {

std::string_view matchingPart(std::string_view filter) {
  if (const auto shared = parseSharedSubscription(filter)) return shared->filter;
  return filter;
}

std::pair<std::string_view, std::size_t> levelAt(std::string_view text, std::size_t pos) {
  const auto end = text.find(kTopicLevelSeparator, pos);
  if (end == std::string_view::npos) return {text.substr(pos), std::string_view::npos};
  return {text.substr(pos, end - pos), end + 1};
}

}  // namespace mqtt::topic_tree_detail
