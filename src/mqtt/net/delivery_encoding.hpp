#pragma once

// What the writer puts on the wire for a queued item: encoded packets as they
// are, a delivery encoded for this client (its topic aliases, its maximum
// packet size). Called by the writer alone, on the connection's strand.

#include <string>

#include "mqtt/net/client_context.hpp"

namespace mqtt {

// Appends the wire form of `item` to `buffer`; a delivery the client would
// not take is dropped and counted as delivered.
void appendOutbound(ClientContext& client, Outbound& item, std::string& buffer);

}  // namespace mqtt
