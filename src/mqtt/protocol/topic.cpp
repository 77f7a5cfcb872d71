#include "mqtt/protocol/topic.hpp"

#include <cstddef>

#include "mqtt/protocol/wire.hpp"

namespace mqtt {

namespace {

constexpr std::size_t kMaxTopicLength = 65'535;

bool isValidTopicString(std::string_view text) {
  return !text.empty() && text.size() <= kMaxTopicLength && wire::isValidMQTTString(text);
}

// The level that starts at `pos` (up to the next separator or the end).
std::string_view levelAt(std::string_view text, std::size_t pos) {
  const auto end = text.find(kTopicLevelSeparator, pos);
  return text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

bool hasValidWildcards(std::string_view filter) {
  std::size_t pos = 0;
  for (;;) {
    const auto level = levelAt(filter, pos);
    const bool last = pos + level.size() == filter.size();
    if (level.find_first_of("+#") != std::string_view::npos) {
      if (level.size() != 1) return false;
      if (level[0] == kMultiLevelWildcard && !last) return false;
    }
    if (last) return true;
    pos += level.size() + 1;
  }
}

}  // namespace

bool isValidTopicName(std::string_view name) {
  return isValidTopicString(name) && name.find_first_of("+#") == std::string_view::npos;
}

bool isValidTopicFilter(std::string_view filter) {
  if (!isValidTopicString(filter)) return false;
  if (filter.starts_with(kSharedSubscriptionPrefix)) {
    const auto shared = parseSharedSubscription(filter);
    return shared && hasValidWildcards(shared->filter);
  }
  return hasValidWildcards(filter);
}

std::optional<SharedSubscription> parseSharedSubscription(std::string_view filter) {
  if (!filter.starts_with(kSharedSubscriptionPrefix)) return std::nullopt;
  const auto rest = filter.substr(kSharedSubscriptionPrefix.size());
  const auto slash = rest.find(kTopicLevelSeparator);
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const auto group = rest.substr(0, slash);
  if (group.find_first_of("+#") != std::string_view::npos) return std::nullopt;
  const auto shared = rest.substr(slash + 1);
  if (shared.empty()) return std::nullopt;
  return SharedSubscription{group, shared};
}

bool topicMatches(std::string_view filter, std::string_view name) {
  if (name.empty()) return false;
  if (name.starts_with('$') && (filter.starts_with(kSingleLevelWildcard) ||
                                filter.starts_with(kMultiLevelWildcard)))
    return false;
  std::size_t f = 0;
  std::size_t n = 0;
  for (;;) {
    const auto filterLevel = levelAt(filter, f);
    if (filterLevel.size() == 1 && filterLevel[0] == kMultiLevelWildcard) return true;
    // "a/#" matches "a": the name has ended right where "/#" remains.
    if (n > name.size()) return filter.substr(f) == "#";
    const auto nameLevel = levelAt(name, n);
    const bool levelMatches =
        (filterLevel.size() == 1 && filterLevel[0] == kSingleLevelWildcard) || filterLevel == nameLevel;
    if (!levelMatches) return false;
    const bool filterEnds = f + filterLevel.size() == filter.size();
    const bool nameEnds = n + nameLevel.size() == name.size();
    if (filterEnds) return nameEnds;
    f += filterLevel.size() + 1;
    n += nameLevel.size() + 1;
  }
}

bool isSysTopic(std::string_view topic) {
  constexpr std::string_view kSys = "$SYS";
  if (topic.size() < kSys.size()) return false;
  for (std::size_t i = 0; i < kSys.size(); ++i) {
    char c = topic[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kSys[i]) return false;
  }
  return true;
}

}  // namespace mqtt
