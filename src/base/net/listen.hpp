#pragma once

// Listening TCP sockets for the broker's listeners and the web viewer: one
// address syntax, one way to bind, one accept loop.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.hpp"

namespace base::net {

// "host:port", "[v6]:port", or ":port" for all interfaces. The host is an IP
// address or a name to resolve; an IPv6 address needs its brackets. The port
// is 0 to 65535 in decimal digits (0: the system picks one).
struct ListenAddress {
  std::string host;  // without brackets; empty for all interfaces
  std::uint16_t port = 0;
};
base::Result<ListenAddress> parseListenAddress(std::string_view address);

// Opens, binds and listens on `address`. All interfaces means one dual-stack
// IPv6 socket, or IPv4 where the system has no IPv6. An address that does not
// parse or resolve fails with its reason; a socket that cannot be bound fails
// with "Adresse … kann nicht gebunden werden: …", the system's error as cause.
// The acceptor lives on a strand of its own.
base::Result<boost::asio::ip::tcp::acceptor> openAcceptor(boost::asio::io_context& ioc, std::string_view address);

// The peer's address as the log shows it: "1.2.3.4:5", "[::1]:5" (IPv4-mapped
// IPv6 addresses as IPv4).
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// An accepted connection's socket, on a strand of its own.
using StrandSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::strand<boost::asio::io_context::executor_type>>;

// What an accept loop reports to its owner.
struct AcceptEvents {
  // Asked after every accept; true ends the loop (the socket, if any, is dropped).
  std::function<bool()> stopping;
  // A new connection; false ends the loop.
  std::function<bool(StrandSocket)> accepted;
  // The first failure of a streak (out of descriptors or memory, mostly).
  std::function<void(const boost::system::error_code&)> failing;
  // The first accept that works again after a streak of failures.
  std::function<void()> resumed;
};

// Accepts on `acceptor` until it closes or the owner stops. A failed accept
// leaves the waiting connection in the backlog, so the next one would fail at
// once: the loop pauses, 50 ms at first and doubling up to 1 s, so that the
// clients already connected keep the CPU and the log stays readable. Errors
// that belong to one peer (it gave up in the backlog, its network went away)
// are skipped without a pause, as accept(2) advises.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::io_context& ioc,
                                        AcceptEvents events);

}  // namespace base::net
