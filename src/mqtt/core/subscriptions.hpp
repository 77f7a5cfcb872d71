#pragma once

// Who is subscribed to what: the broker's subscription index, read on every
// publish by many threads at once and changed only by SUBSCRIBE, UNSUBSCRIBE
// and the end of sessions.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/protocol/packet.hpp"
#include "mqtt/core/topic_tree.hpp"

namespace mqtt {

class Session;

struct Subscription {
  SubscribeOptions options;
  std::optional<std::uint32_t> identifier;
};

// One message's way to one session: the highest QoS and every subscription
// identifier of the session's matching subscriptions [MQTT-3.3.4-2]
// [MQTT-3.3.4-3]; a shared subscription's delivery stands on its own.
struct Recipient {
  std::shared_ptr<Session> session;
  QoS qos = QoS::AtMostOnce;
  bool retainAsPublished = false;
  std::vector<std::uint32_t> subscriptionIDs;
};

class SubscriptionIndex {
 public:
  // Adds or replaces the session's subscription to `filter` (as sent, with a
  // "$share/<group>/" prefix for a shared one). Returns true when it is new.
  bool add(const std::string& filter, const std::shared_ptr<Session>& session, Subscription subscription);
  // Returns true when the subscription existed.
  bool remove(const std::string& filter, const Session* session);

  // The sessions a message published to `topic` by `origin` goes to. A
  // subscription with No Local set does not receive its own client's
  // messages [MQTT-3.8.3-3]; a shared group gives each message to one member.
  std::vector<Recipient> recipients(std::string_view topic, std::string_view origin) const;

  std::size_t size() const;

 private:
  struct Member {
    std::shared_ptr<Session> session;
    Subscription subscription;
  };
  struct Entry {
    bool shared = false;
    std::vector<Member> members;
    mutable std::atomic<std::size_t> nextMember{0};
  };

  // Shared for matching (every publish), exclusive for changes.
  mutable std::shared_mutex mutex_;
  TopicTree<Entry> tree_;
  std::size_t count_ = 0;
};

}  // namespace mqtt
