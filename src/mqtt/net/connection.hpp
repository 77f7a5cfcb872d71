#pragma once

// A client connection: its reader coroutine, which handles the client's
// packets in order, and its writer coroutine, which drains the outbound queue.

#include <string>

#include "mqtt/core/broker_core.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt {

// Starts serving an accepted connection; it keeps itself alive until both
// of its coroutines have ended.
void startConnection(Broker::Impl& core, TcpTransport transport, std::string listener, std::string remote);
void startConnection(Broker::Impl& core, TlsTransport transport, std::string listener, std::string remote);

}  // namespace mqtt
