#pragma once

// The template of a tracker's command topic (commands.topic): a topic name
// with "{imei}" as one whole level, e.g. "{imei}/commands".

#include <optional>
#include <string>
#include <string_view>

namespace rovelog {

inline constexpr std::string_view kIMEIPlaceholder = "{imei}";

// Exactly one level is "{imei}", no level holds "+" or "#" or is empty where
// a topic name may not have it, and the name starts with no "$".
bool commandTopicUsable(std::string_view topicTemplate);

// The command topic of `imei`.
std::string commandTopicOf(std::string_view topicTemplate, std::string_view imei);

// The text at the "{imei}" level of `topic` when `topic` is the template's
// topic of some device, else nullopt.
std::optional<std::string_view> deviceOfCommandTopic(std::string_view topicTemplate, std::string_view topic);

// The text that stands at the "{imei}" level of `filter` when the filter
// names it there literally and matches that device's command topic (e.g.
// "IMEI/commands", "IMEI/#", "IMEI/+"); nullopt for a filter with a
// wildcard at that level or that matches no command topic.
std::optional<std::string_view> deviceOfCommandFilter(std::string_view topicTemplate, std::string_view filter);

}  // namespace rovelog
