#pragma once

// Topic names, topic filters and how they match.
//
// A topic name is what a PUBLISH is sent to; a topic filter is what a client
// subscribes to and may hold the wildcards "+" (exactly one level) and "#"
// (this level and all below, only as the last level). Levels are separated by
// "/"; empty levels are levels like any other.

#include <optional>
#include <string_view>

namespace mqtt {

inline constexpr char kTopicLevelSeparator = '/';
inline constexpr char kSingleLevelWildcard = '+';
inline constexpr char kMultiLevelWildcard = '#';
inline constexpr std::string_view kSharedSubscriptionPrefix = "$share/";

// Non-empty, at most 65535 bytes, well-formed UTF-8 without U+0000, and no
// wildcard character [MQTT-4.7.3-1] [MQTT-4.7.3-2] [MQTT-3.3.2-2].
bool isValidTopicName(std::string_view name);

// Non-empty, at most 65535 bytes, well-formed UTF-8 without U+0000, "+" only
// as a whole level, "#" only as the whole last level [MQTT-4.7.1-1]
// [MQTT-4.7.1-2]. A "$share/" filter must also be a valid shared
// subscription (see parseSharedSubscription).
bool isValidTopicFilter(std::string_view filter);

// "$share/<group>/<filter>": the share name and the filter it shares.
struct SharedSubscription {
  std::string_view group;
  std::string_view filter;
};

// The parts of a shared subscription's filter; nullopt when `filter` does not
// begin with "$share/" or its group is empty or holds "+", "#" or "/"
// [MQTT-4.8.2-1] [MQTT-4.8.2-2], or nothing follows the group.
std::optional<SharedSubscription> parseSharedSubscription(std::string_view filter);

// Topics under "$SYS" belong to the broker; any letter case counts, so that
// "$sys/..." cannot pose as the broker's statistics either.
bool isSysTopic(std::string_view topic);

// Whether a topic name matches a (non-shared) topic filter. Filters starting
// with a wildcard do not match topic names starting with "$" [MQTT-4.7.2-1];
// "a/#" also matches "a" [MQTT-4.7.1-2].
bool topicMatches(std::string_view filter, std::string_view name);

}  // namespace mqtt
