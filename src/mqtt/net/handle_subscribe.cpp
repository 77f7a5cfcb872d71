// SUBSCRIBE: the subscriptions granted or refused, the SUBACK, then the
// retained messages.
#include "mqtt/net/packet_handlers.hpp"

#include <algorithm>
#include <vector>

#include "mqtt/net/client_ending.hpp"
#include "mqtt/protocol/topic.hpp"

namespace mqtt {

// Pushes one reason code per entry, in the order of the request, because the client matches codes
// to filters by position. A refused filter only skips its own entry, so the result is true either
// way and the connection goes on.
bool handleSubscribe(ClientContext& client, const Subscribe& subscribe) {
  const bool v5 = client.v5();
  Suback ack;
  ack.packetID = subscribe.packetID;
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
      ack.reasons.push_back(v5 ? ReasonCode::TopicFilterInvalid : ReasonCode::UnspecifiedError);
      continue;
    }
    // Permission is asked for the filter inside a shared subscription, while the core subscribes
    // under the full text of the entry.
    std::string_view matchFilter = shared ? shared->filter : std::string_view(entry.filter);
    if (!client.core.allowed(*client.info, matchFilter, TopicUse::Subscribe)) {
      base::countOne(client.core.stats().subscriptionsNotAuthorized);
      logNotAuthorized(client, "Abonnement nicht erlaubt", entry.filter);
      // MQTT 3.1.1 has one failure code, 0x80.
      ack.reasons.push_back(v5 ? ReasonCode::NotAuthorized : ReasonCode::UnspecifiedError);
      continue;
    }
    Subscription subscription{entry.options, identifier};
    auto maxQoS = static_cast<QoS>(client.core.options().maximumQoS);
    // The lower QoS is granted, and its number doubles as the SUBACK success code: a request for
    // QoS 2 under a maximumQoS of 1 is stored as 1 and answered with 1.
    subscription.options.qos = std::min(subscription.options.qos, maxQoS);
    const bool fresh = client.core.subscribe(client.session, entry.filter, subscription);
    ack.reasons.push_back(static_cast<ReasonCode>(subscription.options.qos));
    // Retained messages are not sent for shared subscriptions.
    if (!shared) granted.push_back(Granted{entry.filter, subscription, fresh});
  }
  // The SUBACK goes out before the retained messages of its subscriptions.
  client.out.reply(ack);
  for (const auto& g : granted) {
    auto handling = g.subscription.options.retainHandling;
    if (handling == RetainHandling::DoNotSend) continue;
    // With this handling, a filter for which the core returned false above gets no retained
    // messages; the remaining handling sends them on every SUBSCRIBE.
    if (handling == RetainHandling::SendOnNewSubscribe && !g.fresh) continue;
    client.core.sendRetained(client.session, g.filter, g.subscription);
  }
  for (const auto& g : granted) client.core.subscribed(*client.info, g.filter);
  return true;
}

}  // namespace mqtt
