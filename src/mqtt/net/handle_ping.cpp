// PINGREQ: answered with a PINGRESP [MQTT-3.12.4-1].
#include "mqtt/net/packet_handlers.hpp"

namespace mqtt {

bool handlePing(ClientContext& client) {
  client.out.reply(Pingresp{});
  return true;
}

}  // namespace mqtt
