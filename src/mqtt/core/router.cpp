#include "mqtt/core/router.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/metrics_text.hpp"
#include "mqtt/core/session.hpp"

namespace mqtt {

Router::Router(SubscriptionIndex& subscriptions, RetainedStore& retained, const HookChain& hooks,
               BrokerStats& stats, base::Logger& log, const BrokerOptions& options)
    : subscriptions_(subscriptions),
      retained_(retained),
      hooks_(hooks),
      stats_(stats),
      log_(log),
      retainAvailable_(options.retainAvailable),
      maxQueuedMessages_(options.maxQueuedMessages) {}

bool Router::subscribe(const std::shared_ptr<Session>& session, const std::string& filter,
                       const Subscription& subscription) {
  const bool fresh = subscriptions_.add(filter, session, subscription);
  session->rememberFilter(filter);
  // Taken over by a clean start meanwhile: the end of the session has
  // removed the filters it knew, and this one must not stay behind either.
  if (session->discarded()) subscriptions_.remove(filter, session.get());
  return fresh;
}

bool Router::unsubscribe(const std::shared_ptr<Session>& session, const std::string& filter) {
  const bool existed = subscriptions_.remove(filter, session.get());
  session->forgetFilter(filter);
  return existed;
}

void Router::route(const MessagePtr& message) {
  if (message->publish.retain && retainAvailable_) retained_.apply(message);
  forward(message);
}

void Router::forward(const MessagePtr& message) {
  auto recipients = subscriptions_.recipients(message->publish.topic, message->origin);
  for (auto& r : recipients) {
    auto info = r.session->clientInfo();
    if (info && !hooks_.allowed(*info, message->publish.topic, TopicUse::Deliver)) continue;
    // Deliveries for a subscription carry RETAIN 0 unless the subscriber asked
    // for it as published [MQTT-3.3.1-12] [MQTT-3.3.1-13].
    bool retain = r.retainAsPublished && message->publish.retain;
    QoS qos = std::min(r.qos, message->publish.qos);
    if (!r.session->deliver(message, qos, retain, std::move(r.subscriptionIDs))) noteDropped(*r.session);
  }
}

std::vector<Subscriber> Router::subscribers(std::string_view topic) const {
  std::vector<Subscriber> found;
  for (const auto& r : subscriptions_.recipients(topic, {})) {
    if (!r.session->online()) continue;
    auto info = r.session->clientInfo();
    if (!info || !hooks_.allowed(*info, topic, TopicUse::Deliver)) continue;
    found.push_back(Subscriber{std::move(info), r.session->filters()});
  }
  return found;
}

void Router::noteDropped(Session& session) {
  ++stats_.messagesDropped;
  base::countOne(stats_.queueLimitDrops);
  // Logged once for each run of drops, not for every message.
  if (session.takeOverflowNotice())
    log_.warn("Warteschlange voll, Nachrichten verworfen",
              {{"client", session.clientID()}, {"limit", maxQueuedMessages_}});
}

void Router::sendRetained(const std::shared_ptr<Session>& session, const std::string& filter,
                          const Subscription& subscription) {
  auto info = session->clientInfo();
  for (const auto& message : retained_.matching(filter)) {
    if (info && !hooks_.allowed(*info, message->publish.topic, TopicUse::Deliver)) continue;
    std::vector<std::uint32_t> ids;
    if (subscription.identifier) ids.push_back(*subscription.identifier);
    // Sent because of a new subscription: RETAIN set [MQTT-3.3.1-8].
    QoS qos = std::min(subscription.options.qos, message->publish.qos);
    if (!session->deliver(message, qos, true, std::move(ids))) noteDropped(*session);
  }
}

}  // namespace mqtt
