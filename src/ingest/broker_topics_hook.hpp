#pragma once

// The topics the broker publishes itself (its own view of the stored
// positions and events, which others such as Home Assistant trust): no
// client may publish to them, a will included, so that no logged-in client
// can forge a vehicle's position; a tracker holding a certificate of its
// own may neither subscribe to them nor receive them. Any other logged-in
// client reads them like every other topic.

#include <string>
#include <string_view>
#include <vector>

#include "mqtt/core/hook.hpp"

namespace rovelog {

// Whether `topic` is under one of the prefixes (each ending in "/").
bool underPrefix(std::string_view topic, std::string_view prefix);

// Whether the subscription filter `filter` can match a topic under `prefix`
// (ending in "/"): level by level, "+" matching any level and "#" all the
// rest.
bool filterReaches(std::string_view filter, std::string_view prefix);

class BrokerTopicsHook : public mqtt::Hook {
 public:
  static constexpr std::string_view kID = "broker-own-topics";

  explicit BrokerTopicsHook(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}

  std::string_view id() const override { return kID; }
  bool provides(mqtt::HookEvent e) const override { return e == mqtt::HookEvent::TopicVeto; }
  bool onTopicVeto(const mqtt::ClientInfo& client, std::string_view topic, mqtt::TopicUse use) override;

 private:
  const std::vector<std::string> prefixes_;
};

}  // namespace rovelog
