// SUBSCRIBE and UNSUBSCRIBE.
#include "mqtt/net/protocol_connection.hpp"

#include <algorithm>
#include <vector>

#include "mqtt/protocol/topic.hpp"

namespace mqtt {

// Gives one reason code per entry, in the order of the entries: a refused entry adds its code and
// the loop goes on, so one bad filter does not spoil the others. Subscribing comes before the
// SUBACK is built up, retained messages after it.
void ProtocolConnection::handleSubscribe(const Subscribe& subscribe) {
  const bool v5 = version_ == ProtocolVersion::V5;
  Suback ack;
  ack.packetId = subscribe.packetId;
  std::optional<std::uint32_t> identifier;
  if (!subscribe.properties.subscriptionIdentifiers.empty())
    identifier = subscribe.properties.subscriptionIdentifiers.front();

  struct Granted {
    std::string filter;
    Subscription subscription;
    bool fresh;
  };
  std::vector<Granted> granted;
  for (const auto& entry : subscribe.entries) {
    auto shared = parseSharedSubscription(entry.filter);
    if (!isValidTopicFilter(entry.filter)) {
      // MQTT 3.1.1 knows a single failure code, 0x80, which is the value of UnspecifiedError; the
      // finer reasons are for MQTT 5.
      ack.reasons.push_back(v5 ? ReasonCode::TopicFilterInvalid : ReasonCode::UnspecifiedError);
      continue;
    }
    // For $share/g/a/b permission is asked for a/b, while subscribe below gets the whole filter.
    std::string_view matchFilter = shared ? shared->filter : std::string_view(entry.filter);
    if (!core_.allowed(*info_, matchFilter, false)) {
      ack.reasons.push_back(v5 ? ReasonCode::NotAuthorized : ReasonCode::UnspecifiedError);
      continue;
    }
    Subscription subscription{entry.options, identifier};
    auto maxQoS = static_cast<QoS>(core_.options().maximumQoS);
    // Asked for QoS 2 with a maximum of 1, the client gets 1. The lowered value is both stored and
    // reported, as SUBACK codes 0 to 2 are the granted QoS.
    subscription.options.qos = std::min(subscription.options.qos, maxQoS);
    const bool fresh = core_.subscribe(session_, entry.filter, subscription);
    ack.reasons.push_back(static_cast<ReasonCode>(subscription.options.qos));
    // Retained messages are not sent for shared subscriptions.
    if (!shared) granted.push_back(Granted{entry.filter, subscription, fresh});
  }
  // The SUBACK goes out before the retained messages of its subscriptions.
  reply(ack);
  for (const auto& g : granted) {
    auto handling = g.subscription.options.retainHandling;
    if (handling == RetainHandling::DoNotSend) continue;
    // A repeated subscription is not fresh, so this handling sends it nothing again.
    if (handling == RetainHandling::SendOnNewSubscribe && !g.fresh) continue;
    core_.sendRetained(session_, g.filter, g.subscription);
  }
}

void ProtocolConnection::handleUnsubscribe(const Unsubscribe& unsubscribe) {
  Unsuback ack;
  ack.packetId = unsubscribe.packetId;
  for (const auto& filter : unsubscribe.filters) {
    // A filter without a subscription still gets its code, and the connection goes on.
    const bool existed = core_.unsubscribe(session_, filter);
    ack.reasons.push_back(existed ? ReasonCode::Success : ReasonCode::NoSubscriptionExisted);
  }
  reply(ack);
}

}  // namespace mqtt
