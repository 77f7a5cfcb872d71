// PUBLISH from the client: checks, the publish hooks, routing and the
// acknowledgement.
#include "mqtt/net/protocol_connection.hpp"

#include <memory>

#include "mqtt/protocol/topic.hpp"

namespace mqtt {

namespace asio = boost::asio;

ProtocolConnection::PublishCheck ProtocolConnection::checkPublish(Publish& publish) {
  if (static_cast<std::uint8_t>(publish.qos) > core_.options().maximumQoS) {
    protocolError(ReasonCode::QoSNotSupported, "QoS über dem Maximum");
    return PublishCheck::Refused;
  }
  if (version_ == ProtocolVersion::V5 && publish.properties.topicAlias) {
    const std::uint16_t alias = *publish.properties.topicAlias;
    if (alias == 0 || alias > core_.options().topicAliasMaximum) {
      protocolError(ReasonCode::TopicAliasInvalid, "ungültiger Topic-Alias");
      return PublishCheck::Refused;
    }
    if (!aliases_) aliases_ = std::make_unique<std::unordered_map<std::uint16_t, std::string>>();
    if (publish.topic.empty()) {
      auto it = aliases_->find(alias);
      if (it == aliases_->end()) {
        protocolError(ReasonCode::ProtocolError, "unbekannter Topic-Alias");
        return PublishCheck::Refused;
      }
      publish.topic = it->second;
    } else {
      (*aliases_)[alias] = publish.topic;
    }
    publish.properties.topicAlias.reset();
  }
  if (!isValidTopicName(publish.topic)) {
    // Wildcards have no place in a topic name [MQTT-3.3.2-2].
    protocolError(ReasonCode::TopicNameInvalid, "ungültiger Topic-Name");
    return PublishCheck::Refused;
  }
  if (publish.qos == QoS::ExactlyOnce) {
    if (session_->isInboundQoS2Pending(publish.packetId)) {
      // A resent QoS 2 message that was already handled: acknowledge again,
      // deliver nothing twice.
      reply(ackPacket<Pubrec>(publish.packetId));
      return PublishCheck::Handled;
    }
    // QoS 1 messages are answered one by one before the next packet is read;
    // QoS 2 messages stay unfinished until their PUBREL, and no more than the
    // Receive Maximum we announced may be [MQTT-3.3.4-9].
    if (version_ == ProtocolVersion::V5 && session_->inboundQoS2Count() >= core_.options().receiveMaximum) {
      protocolError(ReasonCode::ReceiveMaximumExceeded, "Empfangsmaximum überschritten");
      return PublishCheck::Refused;
    }
  }
  if (isSysTopic(publish.topic)) {
    // The broker's own topics: acknowledged so the client goes on, but
    // neither stored by hooks, retained nor forwarded.
    ++core_.stats().messagesDropped;
    acknowledge(publish, ReasonCode::Success);
    return PublishCheck::Handled;
  }
  if (!core_.allowed(*info_, publish.topic, true)) {
    ++core_.stats().messagesDropped;
    acknowledge(publish, ReasonCode::NotAuthorized);
    return PublishCheck::Handled;
  }
  return PublishCheck::Accept;
}

asio::awaitable<bool> ProtocolConnection::handlePublishWithHooks(Publish& publish) {
  PublishCheck check = checkPublish(publish);
  if (check != PublishCheck::Accept) co_return check == PublishCheck::Handled;
  const std::uint16_t packetId = publish.packetId;
  const QoS qos = publish.qos;
  std::string topic = publish.topic;
  const ClientInfo* client = info_.get();
  auto result = co_await core_.publishThroughHooks(client, publish);
  if (!result) {
    // Not accepted: no acknowledgement, no delivery, no retain; the client
    // is disconnected and will send the message again.
    core_.log().warn("Nachricht nicht angenommen",
                     {{"client", info_->id}, {"topic", topic}, {"err", result.error()}});
    ++core_.stats().messagesDropped;
    closeWith(ReasonCode::UnspecifiedError);
    co_return false;
  }
  publish = std::move(*result);
  // The exchange is the client's: the hook may change the message but not
  // the packet id or QoS the client awaits an answer for.
  publish.packetId = packetId;
  publish.qos = qos;
  if (stopped_) co_return false;
  acceptPublish(publish);
  co_return true;
}

// Routes an accepted message to its subscribers and acknowledges it.
void ProtocolConnection::acceptPublish(Publish& publish) {
  const std::uint16_t packetId = publish.packetId;
  const QoS qos = publish.qos;
  base::countOne(core_.stats().messagesReceived[static_cast<std::size_t>(qos)]);
  auto message = std::make_shared<Message>();
  message->publish = std::move(publish);
  message->publish.packetId = 0;
  message->publish.dup = false;
  message->origin = info_->id;
  stampExpiry(*message, core_.options().maxMessageExpiry);
  core_.route(message);
  if (qos == QoS::ExactlyOnce) session_->addInboundQoS2(packetId);
  acknowledgeIds(qos, packetId, ReasonCode::Success);
}

void ProtocolConnection::acknowledge(const Publish& publish, ReasonCode reason) {
  if (publish.qos == QoS::ExactlyOnce && !isFailure(reason)) session_->addInboundQoS2(publish.packetId);
  acknowledgeIds(publish.qos, publish.packetId, reason);
}

void ProtocolConnection::acknowledgeIds(QoS qos, std::uint16_t packetId, ReasonCode reason) {
  if (qos == QoS::AtLeastOnce) reply(ackPacket<Puback>(packetId, reason));
  if (qos == QoS::ExactlyOnce) reply(ackPacket<Pubrec>(packetId, reason));
}

}  // namespace mqtt
