// PUBLISH from the client: checks, the publish hooks, routing and the
// acknowledgement.
#include "mqtt/net/packet_handlers.hpp"

#include <memory>

#include "mqtt/net/client_ending.hpp"
#include "mqtt/protocol/topic.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

enum class PublishCheck {
  Accept,   // goes on to the hooks and the subscribers
  Handled,  // answered already; the connection goes on
  Refused,  // the connection ends
};

void acknowledgeIDs(ClientContext& client, QoS qos, std::uint16_t packetID, ReasonCode reason) {
  if (qos == QoS::AtLeastOnce) client.out.reply(ackPacket<Puback>(packetID, reason));
  if (qos == QoS::ExactlyOnce) client.out.reply(ackPacket<Pubrec>(packetID, reason));
}

void acknowledge(ClientContext& client, const Publish& publish, ReasonCode reason) {
  if (publish.qos == QoS::ExactlyOnce && !isFailure(reason)) client.session->addInboundQoS2(publish.packetID);
  acknowledgeIDs(client, publish.qos, publish.packetID, reason);
}

PublishCheck checkPublish(ClientContext& client, Publish& publish) {
  if (static_cast<std::uint8_t>(publish.qos) > client.core.options().maximumQoS) {
    protocolError(client, ReasonCode::QoSNotSupported, "QoS über dem Maximum");
    return PublishCheck::Refused;
  }
  if (client.v5() && publish.properties.topicAlias) {
    const std::uint16_t alias = *publish.properties.topicAlias;
    if (alias == 0 || alias > client.core.options().topicAliasMaximum) {
      protocolError(client, ReasonCode::TopicAliasInvalid, "ungültiger Topic-Alias");
      return PublishCheck::Refused;
    }
    if (!client.aliases) client.aliases = std::make_unique<std::unordered_map<std::uint16_t, std::string>>();
    if (publish.topic.empty()) {
      auto it = client.aliases->find(alias);
      if (it == client.aliases->end()) {
        protocolError(client, ReasonCode::ProtocolError, "unbekannter Topic-Alias");
        return PublishCheck::Refused;
      }
      publish.topic = it->second;
    } else {
      (*client.aliases)[alias] = publish.topic;
    }
    publish.properties.topicAlias.reset();
  }
  if (!isValidTopicName(publish.topic)) {
    // Wildcards have no place in a topic name [MQTT-3.3.2-2].
    protocolError(client, ReasonCode::TopicNameInvalid, "ungültiger Topic-Name");
    return PublishCheck::Refused;
  }
  if (publish.qos == QoS::ExactlyOnce) {
    if (client.session->isInboundQoS2Pending(publish.packetID)) {
      // A resent QoS 2 message that was already handled: acknowledge again,
      // deliver nothing twice.
      client.out.reply(ackPacket<Pubrec>(publish.packetID));
      return PublishCheck::Handled;
    }
    // QoS 1 messages are answered one by one before the next packet is read;
    // QoS 2 messages stay unfinished until their PUBREL, and no more than the
    // Receive Maximum we announced may be [MQTT-3.3.4-9].
    if (client.v5() && client.session->inboundQoS2Count() >= client.core.options().receiveMaximum) {
      protocolError(client, ReasonCode::ReceiveMaximumExceeded, "Empfangsmaximum überschritten");
      return PublishCheck::Refused;
    }
  }
  if (isSysTopic(publish.topic)) {
    // The broker's own topics: acknowledged so the client goes on, but
    // neither stored by hooks, retained nor forwarded.
    ++client.core.stats().messagesDropped;
    acknowledge(client, publish, ReasonCode::Success);
    return PublishCheck::Handled;
  }
  if (!client.core.allowed(*client.info, publish.topic, TopicUse::Publish)) {
    // Before the hooks: nothing of a refused message is stored.
    ++client.core.stats().messagesDropped;
    base::countOne(client.core.stats().publishesNotAuthorized);
    logNotAuthorized(client, "Veröffentlichung nicht erlaubt", publish.topic);
    if (!client.v5()) {
      // MQTT 3.1.1 cannot tell the client: of a positive acknowledgement and
      // a close the broker must choose one [MQTT-3.3.5-2], and a tracker that
      // is acknowledged drops from its memory what was not kept.
      closeWith(client, ReasonCode::NotAuthorized);
      return PublishCheck::Refused;
    }
    // MQTT 5 answers QoS 1 and 2 with 0x87; a QoS 0 message has no answer
    // and is dropped, as "at most once" allows, rather than costing the
    // client its connection.
    acknowledge(client, publish, ReasonCode::NotAuthorized);
    return PublishCheck::Handled;
  }
  return PublishCheck::Accept;
}

// Routes an accepted message to its subscribers and acknowledges it.
void acceptPublish(ClientContext& client, Publish& publish) {
  const std::uint16_t packetID = publish.packetID;
  const QoS qos = publish.qos;
  base::countOne(client.core.stats().messagesReceived[static_cast<std::size_t>(qos)]);
  auto message = std::make_shared<Message>();
  message->publish = std::move(publish);
  message->publish.packetID = 0;
  message->publish.dup = false;
  message->origin = client.info->id;
  stampExpiry(*message, client.core.options().maxMessageExpiry);
  client.core.route(message);
  if (qos == QoS::ExactlyOnce) client.session->addInboundQoS2(packetID);
  acknowledgeIDs(client, qos, packetID, ReasonCode::Success);
}

}  // namespace

bool handlePublish(ClientContext& client, Publish& publish) {
  const PublishCheck check = checkPublish(client, publish);
  if (check == PublishCheck::Accept) acceptPublish(client, publish);
  return check != PublishCheck::Refused;
}

asio::awaitable<bool> handlePublishWithHooks(ClientContext& client, Publish& publish) {
  PublishCheck check = checkPublish(client, publish);
  if (check != PublishCheck::Accept) co_return check == PublishCheck::Handled;
  const std::uint16_t packetID = publish.packetID;
  const QoS qos = publish.qos;
  std::string topic = publish.topic;
  const ClientInfo* info = client.info.get();
  auto result = co_await client.core.publishThroughHooks(info, publish);
  if (!result) {
    // Not accepted: no acknowledgement, no delivery, no retain; the client
    // is disconnected and will send the message again.
    client.core.log().warn("Nachricht nicht angenommen",
                           {{"client", client.info->id}, {"topic", topic}, {"err", result.error()}});
    ++client.core.stats().messagesDropped;
    closeWith(client, ReasonCode::UnspecifiedError);
    co_return false;
  }
  publish = std::move(*result);
  // The exchange is the client's: the hook may change the message but not
  // the packet id or QoS the client awaits an answer for.
  publish.packetID = packetID;
  publish.qos = qos;
  if (client.stopped) co_return false;
  acceptPublish(client, publish);
  co_return true;
}

}  // namespace mqtt
