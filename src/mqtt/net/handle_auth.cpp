// AUTH from the client.
#include "mqtt/net/client_ending.hpp"
#include "mqtt/net/packet_handlers.hpp"

namespace mqtt {

bool handleAuth(ClientContext& client, const Auth& /*auth*/) {
  // No authentication method is offered, so there is nothing to continue.
  protocolError(client, ReasonCode::ProtocolError, "AUTH ohne Authentifizierungsmethode");
  return false;
}

}  // namespace mqtt
