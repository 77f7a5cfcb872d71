#include "config/command_topic.hpp"

#include <vector>

namespace rovelog {
namespace {

std::vector<std::string_view> levels(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

bool commandTopicUsable(std::string_view topicTemplate) {
  if (topicTemplate.empty() || topicTemplate.front() == '$') return false;
  if (topicTemplate.find_first_of("+#") != std::string_view::npos) return false;
  if (topicTemplate.find('\0') != std::string_view::npos) return false;
  int placeholders = 0;
  for (const auto level : levels(topicTemplate)) {
    if (level == kIMEIPlaceholder) {
      ++placeholders;
    } else if (level.find(kIMEIPlaceholder) != std::string_view::npos) {
      return false;
    }
  }
  return placeholders == 1;
}

std::string commandTopicOf(std::string_view topicTemplate, std::string_view imei) {
  std::string out(topicTemplate);
  const auto at = out.find(kIMEIPlaceholder);
  if (at != std::string::npos) out.replace(at, kIMEIPlaceholder.size(), imei);
  return out;
}

std::optional<std::string_view> deviceOfCommandTopic(std::string_view topicTemplate, std::string_view topic) {
  const auto want = levels(topicTemplate);
  const auto have = levels(topic);
  if (want.size() != have.size()) return std::nullopt;
  std::optional<std::string_view> device;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == kIMEIPlaceholder) {
      if (have[i].empty()) return std::nullopt;
      device = have[i];
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return device;
}

std::optional<std::string_view> deviceOfCommandFilter(std::string_view topicTemplate, std::string_view filter) {
  const auto want = levels(topicTemplate);
  const auto have = levels(filter);
  std::optional<std::string_view> device;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i >= have.size()) return std::nullopt;
    if (have[i] == "#") return device;  // the device level lies behind: a wildcard stands there
    if (want[i] == kIMEIPlaceholder) {
      if (have[i] == "+" || have[i].empty()) return std::nullopt;
      device = have[i];
    } else if (have[i] != "+" && have[i] != want[i]) {
      return std::nullopt;
    }
  }
  if (have.size() == want.size()) return device;
  // A longer filter matches only when its next level is "#", which also matches the parent level [MQTT-4.7.1-2].
  if (have.size() == want.size() + 1 && have.back() == "#") return device;
  return std::nullopt;
}

}  // namespace rovelog
