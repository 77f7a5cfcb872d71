// The two kinds of client connection, over plain TCP and over TLS; the
// connection itself is in connection_impl.hpp.
#include "mqtt/net/connection.hpp"

#include "mqtt/net/connection_impl.hpp"
#include "mqtt/net/connection_reader.hpp"
#include "mqtt/net/connection_writer.hpp"

namespace mqtt {

namespace {

template <class Transport>
void start(BrokerCore& core, Transport transport, ListenerStats& stats, std::string listener, std::string remote) {
  auto connection = std::make_shared<Connection<Transport>>(core, std::move(transport), stats, std::move(listener),
                                                            std::move(remote));
  connection->start();
}

}  // namespace

void startConnection(BrokerCore& core, TCPTransport transport, ListenerStats& stats, std::string listener,
                     std::string remote) {
  start(core, std::move(transport), stats, std::move(listener), std::move(remote));
}

void startConnection(BrokerCore& core, TLSTransport transport, ListenerStats& stats, std::string listener,
                     std::string remote) {
  start(core, std::move(transport), stats, std::move(listener), std::move(remote));
}

}  // namespace mqtt
