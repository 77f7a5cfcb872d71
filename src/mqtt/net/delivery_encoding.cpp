#include "mqtt/net/delivery_encoding.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

namespace mqtt {

namespace {

bool tooLargeForClient(const ClientContext& client, std::size_t packetSize) {
  return client.clientMaximumPacketSize != 0 && packetSize > client.clientMaximumPacketSize;
}

// Gives `publish` a topic alias if the client takes them, and an empty topic
// name when the client knows the alias already. A client that allows none
// gets none [MQTT-3.1.2-27]; no alias is above its Topic Alias Maximum
// [MQTT-3.1.2-26] [MQTT-3.3.2-11]. The table is this connection's, so a new
// connection, resuming a session or not, starts without aliases. Called by
// the writer alone, so the table needs no lock.
std::optional<OutboundTopicAliases::Choice> useTopicAlias(ClientContext& client, Publish& publish) {
  // Whatever alias the publisher used meant something on its own connection only.
  publish.properties.topicAlias.reset();
  if (client.clientTopicAliasMaximum == 0) return std::nullopt;
  if (!client.outboundAliases)
    client.outboundAliases =
        std::make_unique<OutboundTopicAliases>(std::min(client.clientTopicAliasMaximum, kMaxOutboundTopicAliases));
  const auto choice = client.outboundAliases->choose(publish.topic);
  publish.properties.topicAlias = choice.alias;
  if (choice.mapped) publish.topic.clear();
  return choice;
}

}  // namespace

void appendOutbound(ClientContext& client, Outbound& item, std::string& buffer) {
  if (auto* bytes = std::get_if<std::string>(&item)) {
    buffer += *bytes;  // control packets, counted when they were made
    return;
  }
  auto& out = std::get<OutgoingPublish>(item);
  if (!out.message) return;
  Publish publish = out.message->publish;
  publish.qos = out.qos;
  publish.packetID = out.packetID;
  publish.dup = out.dup;
  publish.retain = out.retain;
  publish.properties.subscriptionIdentifiers = out.subscriptionIDs;
  // The expiry interval counts down while the message waits here [MQTT-3.3.2-6].
  publish.properties.messageExpiryInterval = out.message->remainingExpiry(Message::Clock::now());
  auto alias = useTopicAlias(client, publish);
  const std::size_t before = buffer.size();
  if (!encode(publish, client.version, buffer)) return;
  if (alias && !alias->mapped && tooLargeForClient(client, buffer.size() - before)) {
    // Announcing an alias adds its property to the topic: rather than drop
    // a message that fits without it, send it without an alias.
    buffer.resize(before);
    publish.properties.topicAlias.reset();
    alias.reset();
    if (!encode(publish, client.version, buffer)) return;
  }
  if (tooLargeForClient(client, buffer.size() - before)) {
    // Larger than the client accepts: not sent, and handled as if it had
    // been delivered [MQTT-3.1.2-24] [MQTT-3.1.2-25]. The client learnt no
    // alias from it, so none is recorded.
    buffer.resize(before);
    ++client.core.stats().messagesDropped;
    if (out.qos != QoS::AtMostOnce && client.session) client.session->completeUnsent(client.self(), out.packetID);
    return;
  }
  if (alias) client.outboundAliases->record(out.message->publish.topic, *alias);
  ++client.core.stats().packetsSent;
  ++client.core.stats().messagesSent;
}

}  // namespace mqtt
