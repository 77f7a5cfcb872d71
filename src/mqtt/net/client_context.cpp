/*
 * Sets up a new connection's state: the reader starts with the size limit for CONNECT packets, and
 * the client info with listener, remote address and TLS flag.
 */
#include "mqtt/net/client_context.hpp"

namespace mqtt {

ClientContext::ClientContext(BrokerCore& core, ListenerStats& listenerStats, ConnectionOutput& out,
                             std::string listener, std::string remote, bool tls)
    : core(core),
      listenerStats(listenerStats),
      out(out),
      reader(FrameReader::forNewConnection(core.options().maxConnectPacketSize)),
      info(std::make_shared<ClientInfo>()) {
  info->listener = std::move(listener);
  info->remote = std::move(remote);
  info->tls = tls;
}

}  // namespace mqtt
