#include "ingest/broker_topics_hook.hpp"

#include <algorithm>

#include "ingest/device_topics.hpp"

namespace rovelog {

bool underPrefix(std::string_view topic, std::string_view prefix) { return topic.starts_with(prefix); }

bool filterReaches(std::string_view filter, std::string_view prefix) {
  // The prefix's levels, each to be matched by one of the filter's; after
  // them the filter needs at least one level more.
  std::size_t f = 0;
  std::size_t p = 0;
  while (p < prefix.size()) {
    const std::size_t pEnd = prefix.find('/', p);
    const std::string_view want = prefix.substr(p, pEnd - p);
    const std::size_t fEnd = std::min(filter.find('/', f), filter.size());
    const std::string_view level = filter.substr(f, fEnd - f);
    if (level == "#") return true;
    if (level != "+" && level != want) return false;
    if (fEnd == filter.size()) return false;  // the filter ends at the prefix itself
    f = fEnd + 1;
    p = pEnd + 1;
  }
  return true;
}

bool BrokerTopicsHook::onTopicVeto(const mqtt::ClientInfo& client, std::string_view topic, mqtt::TopicUse use) {
  for (const std::string& prefix : prefixes_) {
    switch (use) {
      case mqtt::TopicUse::Publish:
        if (underPrefix(topic, prefix)) return true;
        break;
      case mqtt::TopicUse::Subscribe:
        if (deviceIMEI(client) && filterReaches(topic, prefix)) return true;
        break;
      case mqtt::TopicUse::Deliver:
        if (deviceIMEI(client) && underPrefix(topic, prefix)) return true;
        break;
    }
  }
  return false;
}

}  // namespace rovelog
