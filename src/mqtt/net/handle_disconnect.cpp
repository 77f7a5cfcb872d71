// DISCONNECT from the client: the session's last word on its expiry, the will
// dropped or kept, and the close.
#include <algorithm>

#include "mqtt/net/client_ending.hpp"
#include "mqtt/net/packet_handlers.hpp"

namespace mqtt {

bool handleDisconnect(ClientContext& client, const Disconnect& disconnect) {
  if (client.v5() && disconnect.properties.sessionExpiryInterval) {
    const std::uint32_t requested = *disconnect.properties.sessionExpiryInterval;
    if (client.session->expiryInterval() == 0 && requested != 0) {
      // A session that was to end with the connection cannot be extended
      // at its end [MQTT-3.14.2-2].
      protocolError(client, ReasonCode::ProtocolError, "Sitzungsdauer beim Trennen verlängert");
      return false;
    }
    client.session->setExpiryInterval(std::min(requested, client.core.options().maxSessionExpiry));
  }
  // A normal DISCONNECT discards the will [MQTT-3.14.4-3]; MQTT 5 may ask for it.
  if (!(client.v5() && disconnect.reason == ReasonCode::DisconnectWithWillMessage)) client.will.reset();
  client.out.closeAfter({}, false);
  client.ending = true;
  return false;
}

}  // namespace mqtt
