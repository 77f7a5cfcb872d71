#pragma once

// A client connection. While idle it holds no coroutine, only a wait for its
// socket to become readable; input is handled on the thread that saw it, and
// only a packet that waits for a hook (CONNECT, PUBLISH to the store)
// continues in a short coroutine. Replies go out with one write per read; a
// writer coroutine runs only while something is queued that the socket did
// not take at once.

#include <string>

#include "mqtt/core/broker_core.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt {

// Starts serving an accepted connection; it keeps itself alive until its
// reading has ended and its queue is written or dropped.
void startConnection(BrokerCore& core, TcpTransport transport, std::string listener, std::string remote);
void startConnection(BrokerCore& core, TlsTransport transport, std::string listener, std::string remote);

}  // namespace mqtt
