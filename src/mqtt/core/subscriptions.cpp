#include "mqtt/core/subscriptions.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "mqtt/core/session.hpp"
#include "mqtt/protocol/topic.hpp"

namespace mqtt {

bool SubscriptionIndex::add(const std::string& filter, const std::shared_ptr<Session>& session,
                            Subscription subscription) {
  std::unique_lock lock(mutex_);
  auto [entry, created] = tree_.insert(filter);
  if (created) entry.shared = parseSharedSubscription(filter).has_value();
  for (auto& member : entry.members) {
    if (member.session == session) {
      member.subscription = std::move(subscription);
      return false;
    }
  }
  entry.members.push_back(Member{session, std::move(subscription)});
  ++count_;
  return true;
}

bool SubscriptionIndex::remove(const std::string& filter, const Session* session) {
  std::unique_lock lock(mutex_);
  Entry* entry = tree_.find(filter);
  if (!entry) return false;
  auto& members = entry->members;
  auto member = std::find_if(members.begin(), members.end(),
                             [session](const Member& m) { return m.session.get() == session; });
  if (member == members.end()) return false;
  members.erase(member);
  --count_;
  if (members.empty()) tree_.erase(filter);
  return true;
}

std::vector<Recipient> SubscriptionIndex::recipients(std::string_view topic, std::string_view origin) const {
  std::vector<Recipient> out;
  std::unordered_map<const Session*, std::size_t> slot;  // non-shared recipients by session
  std::shared_lock lock(mutex_);
  tree_.forEachMatch(topic, [&](std::string_view, const Entry& entry) {
    if (entry.shared) {
      // Round robin over the group's members. No Local does not apply to
      // shared subscriptions [MQTT-3.8.3-4].
      std::size_t n = entry.members.size();
      const Member& m = entry.members[entry.nextMember.fetch_add(1, std::memory_order_relaxed) % n];
      Recipient r{m.session, m.subscription.options.qos, m.subscription.options.retainAsPublished, {}};
      if (m.subscription.identifier) r.subscriptionIDs.push_back(*m.subscription.identifier);
      out.push_back(std::move(r));
      return;
    }
    for (const auto& m : entry.members) {
      if (m.subscription.options.noLocal && m.session->clientID() == origin) continue;
      auto [pos, fresh] = slot.try_emplace(m.session.get(), out.size());
      if (fresh) out.push_back(Recipient{m.session, QoS::AtMostOnce, false, {}});
      Recipient& r = out[pos->second];
      r.qos = std::max(r.qos, m.subscription.options.qos);
      r.retainAsPublished = r.retainAsPublished || m.subscription.options.retainAsPublished;
      if (m.subscription.identifier) r.subscriptionIDs.push_back(*m.subscription.identifier);
    }
  });
  return out;
}

std::size_t SubscriptionIndex::size() const {
  std::shared_lock lock(mutex_);
  return count_;
}

}  // namespace mqtt
