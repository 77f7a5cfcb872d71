#pragma once

// A listening TCP socket of the broker, plain or TLS, and its accept loop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"
#include "mqtt/broker.hpp"

namespace mqtt {

struct ListenerStats;

class Listener {
 public:
  // Opens and binds the socket now (address syntax: base::net::parseListenAddress).
  static base::Result<std::unique_ptr<Listener>> open(BrokerCore& core, std::string id, std::string address,
                                                      std::shared_ptr<boost::asio::ssl::context> tls);

  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }

  // Starts the accept loop on the broker's context.
  void start();
  // Stops accepting; thread-safe.
  void stop();
  // Whether the accept loop has ended (or never started).
  bool stopped() const { return !running_.load(); }

 private:
  Listener(BrokerCore& core, std::string id, std::string address,
           std::shared_ptr<boost::asio::ssl::context> tls, boost::asio::ip::tcp::acceptor acceptor);

  BrokerCore& core_;
  ListenerStats& stats_;
  std::string id_;
  std::string address_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{false};
};

}  // namespace mqtt
