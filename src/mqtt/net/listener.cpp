#include "mqtt/net/listener.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/core/broker_core.hpp"
#include "mqtt/net/connection.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;

base::Result<ListenAddress> parseListenAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::fail("ungültige Adresse \"" + std::string(address) + "\": Port fehlt");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return base::fail("ungültiger Port \"" + std::string(port) + "\" in der Adresse \"" + std::string(address) + "\"");
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

namespace {

// Pause between accepts while the system refuses them (no descriptors, no memory).
constexpr std::chrono::steady_clock::duration kAcceptPauseMin = std::chrono::milliseconds(50);
constexpr std::chrono::steady_clock::duration kAcceptPauseMax = std::chrono::seconds(1);

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

base::Error bindError(std::string_view address, const boost::system::error_code& ec) {
  return base::Error("Adresse " + std::string(address) + " kann nicht gebunden werden: " + ec.message(),
                     "errno", ec.value());
}

}  // namespace

Listener::Listener(BrokerCore& core, std::string id, std::string address,
                   std::shared_ptr<asio::ssl::context> tls, tcp::acceptor acceptor)
    : core_(core),
      id_(std::move(id)),
      address_(std::move(address)),
      tls_(std::move(tls)),
      strand_(asio::make_strand(core.ioc)),
      acceptor_(std::move(acceptor)) {
  boost::system::error_code ec;
  auto local = acceptor_.local_endpoint(ec);
  if (!ec) port_ = local.port();
}

base::Result<std::unique_ptr<Listener>> Listener::open(BrokerCore& core, std::string id, std::string address,
                                                       std::shared_ptr<asio::ssl::context> tls) {
  auto parsed = parseListenAddress(address);
  if (!parsed) return std::unexpected(parsed.error());

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (parsed->host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped where the system has IPv6.
    candidates.emplace_back(asio::ip::address_v6::any(), parsed->port);
    candidates.emplace_back(asio::ip::address_v4::any(), parsed->port);
  } else {
    auto ip = asio::ip::make_address(parsed->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, parsed->port);
    } else {
      tcp::resolver resolver(core.ioc);
      auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), ec);
      if (ec || results.empty())
        return base::fail("ungültige Adresse \"" + address + "\": " + (ec ? ec.message() : "unbekannter Host"));
      for (const auto& entry : results) candidates.push_back(entry.endpoint());
    }
  }

  boost::system::error_code lastError;
  for (const auto& endpoint : candidates) {
    tcp::acceptor acceptor(core.ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      lastError = ec;
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
      acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastError = ec;
      // A busy port stays busy on the other family; only a missing IPv6 stack
      // is worth the IPv4 fallback.
      if (ec != asio::error::address_family_not_supported && ec != std::errc::address_not_available) break;
      continue;
    }
    return std::unique_ptr<Listener>(new Listener(core, std::move(id), std::move(address), std::move(tls),
                                                  std::move(acceptor)));
  }
  return base::fail(bindError(address, lastError));
}

void Listener::start() {
  running_ = true;
  asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<void> {
        constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
        bool acceptFailing = false;
        std::chrono::steady_clock::duration pause = kAcceptPauseMin;
        while (acceptor_.is_open()) {
          auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(core_.ioc), kAsTuple);
          if (ec == asio::error::operation_aborted || !acceptor_.is_open() || core_.closing()) break;
          // The peer gave up while it waited in the backlog: nothing is wrong here.
          if (ec == asio::error::connection_aborted) continue;
          if (ec) {
            // Out of descriptors or memory: the waiting connection stays in the
            // backlog and the next accept would fail at once. Say so once per
            // streak of failures and retry after a pause that grows, so that
            // the clients already connected keep the CPU and the log stays readable.
            if (!acceptFailing) {
              core_.log.warn("Verbindungen können nicht angenommen werden",
                             {{"listener", id_}, {"err", ec.message()}});
              acceptFailing = true;
            }
            asio::steady_timer timer(strand_, pause);
            co_await timer.async_wait(kAsTuple);
            pause = std::min(pause * 2, kAcceptPauseMax);
            continue;
          }
          if (acceptFailing) {
            core_.log.info("Verbindungen werden wieder angenommen", {{"listener", id_}});
            acceptFailing = false;
            pause = kAcceptPauseMin;
          }
          boost::system::error_code remoteError;
          auto remote = socket.remote_endpoint(remoteError);
          std::string remoteText = remoteError ? std::string("?") : endpointText(remote);
          if (tls_) {
            startConnection(core_, TlsTransport(std::move(socket), *tls_), id_, std::move(remoteText));
          } else {
            startConnection(core_, TcpTransport(std::move(socket)), id_, std::move(remoteText));
          }
        }
        running_ = false;
      },
      [this](std::exception_ptr) { running_ = false; });
}

void Listener::stop() {
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    acceptor_.close(ignored);
  });
}

}  // namespace mqtt
