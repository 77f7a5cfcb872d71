#pragma once

// A client connection: its I/O side (connection_impl.hpp) over a plain or
// TLS transport, and its protocol side (client_context.hpp) that the I/O
// side hands what it read.

#include <string>

#include "mqtt/core/broker_core.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt {

// Starts serving an accepted connection; it keeps itself alive until its
// reading has ended and its queue is written or dropped.
// `stats` are the listener's counters.
void startConnection(BrokerCore& core, TCPTransport transport, ListenerStats& stats, std::string listener,
                     std::string remote);
void startConnection(BrokerCore& core, TLSTransport transport, ListenerStats& stats, std::string listener,
                     std::string remote);

}  // namespace mqtt
