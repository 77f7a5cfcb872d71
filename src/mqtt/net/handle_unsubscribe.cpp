// UNSUBSCRIBE: each filter removed, and the UNSUBACK says which existed.
#include "mqtt/net/packet_handlers.hpp"

namespace mqtt {

bool handleUnsubscribe(ClientContext& client, const Unsubscribe& unsubscribe) {
  Unsuback ack;
  ack.packetID = unsubscribe.packetID;
  for (const auto& filter : unsubscribe.filters) {
    const bool existed = client.core.unsubscribe(client.session, filter);
    ack.reasons.push_back(existed ? ReasonCode::Success : ReasonCode::NoSubscriptionExisted);
  }
  client.out.reply(ack);
  return true;
}

}  // namespace mqtt
