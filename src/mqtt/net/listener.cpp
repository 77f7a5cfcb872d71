/*
 * Accepts sockets on one address and hands each to a new broker connection, over TLS or plain TCP.
 * The acceptor is opened before the object is built, so a failed open yields an error and no
 * Listener. Accept loop and shutdown both run on the acceptor's executor. Their callbacks hold a
 * bare this, so the Listener must outlive the loop and any posted stop.
 */
#include "mqtt/net/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/net/listen.hpp"
#include "mqtt/core/broker_core.hpp"
#include "mqtt/net/connection.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;

// stats_ is looked up by id, which id_ then moves from, so the class must declare stats_ before
// id_: member order decides, not this list.
Listener::Listener(BrokerCore& core, std::string id, std::string address,
                   std::shared_ptr<asio::ssl::context> tls, tcp::acceptor acceptor)
    : core_(core),
      stats_(core.listenerStats(id)),
      id_(std::move(id)),
      address_(std::move(address)),
      tls_(std::move(tls)),
      acceptor_(std::move(acceptor)) {
  boost::system::error_code ec;
  auto local = acceptor_.local_endpoint(ec);
  // Read back from the socket, since an address with port 0 gets its port from the system.
  if (!ec) port_ = local.port();
}

base::Result<std::unique_ptr<Listener>> Listener::open(BrokerCore& core, std::string id, std::string address,
                                                       std::shared_ptr<asio::ssl::context> tls) {
  auto acceptor = base::net::openAcceptor(core.context(), address);
  if (!acceptor) return std::unexpected(acceptor.error());
  return std::unique_ptr<Listener>(
      new Listener(core, std::move(id), std::move(address), std::move(tls), std::move(*acceptor)));
}

void Listener::start() {
  running_ = true;
  base::net::AcceptEvents events{
      .stopping = [this] { return core_.closing(); },
      .accepted =
          [this](base::net::StrandSocket socket) {
            // A peer may be gone already; the error code keeps that from throwing, and the
            // connection starts with "?" as its remote.
            boost::system::error_code remoteError;
            const auto remote = socket.remote_endpoint(remoteError);
            std::string remoteText = remoteError ? std::string("?") : base::net::endpointText(remote);
            if (tls_) {
              startConnection(core_, TLSTransport(std::move(socket), *tls_), stats_, id_, std::move(remoteText));
            } else {
              startConnection(core_, TCPTransport(std::move(socket)), stats_, id_, std::move(remoteText));
            }
            return true;
          },
      .failing =
          [this](const boost::system::error_code& ec) {
            core_.log().warn("Verbindungen können nicht angenommen werden",
                             {{"listener", id_}, {"err", ec.message()}});
          },
      .resumed = [this] { core_.log().info("Verbindungen werden wieder angenommen", {{"listener", id_}}); },
  };
  asio::co_spawn(acceptor_.get_executor(), base::net::acceptLoop(acceptor_, core_.context(), std::move(events)),
                 [this](std::exception_ptr) { running_ = false; });
}

void Listener::stop() {
  // Posted because the acceptor is not thread-safe; stop() can therefore return before the socket
  // is closed.
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    acceptor_.close(ignored);
  });
}

}  // namespace mqtt
