// PUBACK, PUBREC, PUBREL and PUBCOMP from the client: the steps of QoS 1 and
// QoS 2 exchanges, kept by the session.
#include "mqtt/net/packet_handlers.hpp"

namespace mqtt {

bool handlePuback(ClientContext& client, const Puback& ack) {
  MessagePtr completed;
  if (!client.session->onPuback(client.self(), ack.packetID, &completed)) return true;
  // A delivery the broker asked to hear of [MQTT-4.3.2]: only a successful
  // PUBACK completes it.
  if (completed && completed->tag != 0 && !isFailure(ack.reason) && client.core.hasDeliveredHooks()) {
    const auto filters = client.session->filters();
    client.core.delivered(*client.info, Delivery{completed->publish.topic, completed->tag, filters});
  }
  return true;
}

bool handlePubrec(ClientContext& client, const Pubrec& rec) {
  const auto outcome = client.session->onPubrec(client.self(), rec.packetID, isFailure(rec.reason));
  // A PUBREC is answered with a PUBREL for the same packet id [MQTT-4.3.3-4];
  // one for no message in flight with "not found" (MQTT 5), one that refused
  // the message ends the exchange without an answer.
  if (outcome == Session::PubrecOutcome::Release) {
    client.out.reply(ackPacket<Pubrel>(rec.packetID));
  } else if (outcome == Session::PubrecOutcome::Unknown && !isFailure(rec.reason)) {
    client.out.reply(ackPacket<Pubrel>(rec.packetID, ReasonCode::PacketIdentifierNotFound));
  }
  return true;
}

bool handlePubrel(ClientContext& client, const Pubrel& rel) {
  // The inbound QoS 2 message is complete: its packet id may be used again,
  // and the PUBREL is answered with a PUBCOMP [MQTT-4.3.3-11].
  const bool known = client.session->releaseInboundQoS2(rel.packetID);
  client.out.reply(
      ackPacket<Pubcomp>(rel.packetID, known ? ReasonCode::Success : ReasonCode::PacketIdentifierNotFound));
  return true;
}

bool handlePubcomp(ClientContext& client, const Pubcomp& comp) {
  client.session->onPubcomp(client.self(), comp.packetID);
  return true;
}

}  // namespace mqtt
