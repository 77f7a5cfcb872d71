/*
 * Turns an address text into a bound, listening acceptor and runs the loop that takes connections
 * from it. Opening parses the text first, then collects candidate endpoints (both wildcards, a
 * literal IP, or what the resolver returns) and keeps the first that binds. The accept loop
 * reports to its owner only through callbacks, which also decide when it ends. Failures while
 * opening come back as results with the system's error as cause.
 */
#include "base/net/listen.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::steady_clock::duration kAcceptPauseMin = std::chrono::milliseconds(50);
constexpr std::chrono::steady_clock::duration kAcceptPauseMax = std::chrono::seconds(1);

Error fromErrorCode(const boost::system::error_code& ec) {
  // Both categories carry plain errno numbers, so they share one label; others, such as the
  // resolver's, keep their own name.
  const bool system = ec.category() == boost::system::system_category() ||
                      ec.category() == boost::system::generic_category();
  return Error(ec.message(), system ? "errno" : ec.category().name(), ec.value());
}

// Failures that concern the one connection accept was about to hand over.
bool peerError(const boost::system::error_code& ec) {
  using std::errc;
  return ec == asio::error::connection_aborted || ec == errc::network_down || ec == errc::protocol_error ||
         ec == errc::no_protocol_option || ec == errc::host_unreachable || ec == errc::operation_not_supported ||
         ec == errc::network_unreachable;
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view address) {
  const auto bad = [address](std::string_view why) {
    return fail("Adresse \"" + std::string(address) + "\" ungültig: " + std::string(why));
  };
  // The last colon separates the port, so the colons inside "[::1]:80" stay with the host. A bare
  // "::1" leaves ":" as host and is refused below for its extra colon.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("Port fehlt");
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("fehlende ']'");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("zu viele Doppelpunkte (IPv6-Adressen in eckige Klammern setzen)");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return bad("unerwartete Klammer");
  }
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so the end check refuses "80x". The
  // length limit also refuses zero-padded forms such as "000080".
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return bad("ungültiger Port");
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

Result<tcp::acceptor> openAcceptor(asio::io_context& ioc, std::string_view address) {
  auto parts = parseListenAddress(address);
  if (!parts) return std::unexpected(parts.error());

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (parts->host.empty()) {
    // Order matters: the IPv6 wildcard also serves IPv4 once v6_only is off, and the IPv4 one is
    // reached only when the first fails for lack of the address family or address.
    candidates.emplace_back(asio::ip::address_v6::any(), parts->port);
    candidates.emplace_back(asio::ip::address_v4::any(), parts->port);
  } else if (const auto ip = asio::ip::make_address(parts->host, ec); !ec) {
    candidates.emplace_back(ip, parts->port);
  } else {
    // Only a host that is no IP literal gets here. This resolve is synchronous and blocks the
    // calling thread until it answers.
    tcp::resolver resolver(ioc);
    const auto results = resolver.resolve(parts->host, std::to_string(parts->port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec)
      return fail(Error::wrap("Adresse \"" + std::string(address) + "\" nicht auflösbar: " + ec.message(),
                              fromErrorCode(ec)));
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }

  const auto noAddress = boost::system::errc::make_error_code(boost::system::errc::address_not_available);
  // Preset so that an empty candidate list still fails with a reason.
  boost::system::error_code lastError = noAddress;
  for (const auto& endpoint : candidates) {
    // A fresh acceptor for each candidate: leaving the iteration closes the socket of a failed
    // attempt.
    tcp::acceptor acceptor(asio::make_strand(ioc));
    boost::system::error_code step;
    acceptor.open(endpoint.protocol(), step);
    if (step) {
      lastError = step;
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), step);
    // Set explicitly because the system's default may limit an IPv6 socket to IPv6. It must
    // precede bind, after which the option can no longer change.
    if (endpoint.address().is_v6() && parts->host.empty()) acceptor.set_option(asio::ip::v6_only(false), step);
    acceptor.bind(endpoint, step);
    if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
    if (step) {
      lastError = step;
      // A busy port stays busy on the next candidate; only a missing address
      // family (no IPv6 stack) is worth another try.
      if (step != asio::error::address_family_not_supported && step != noAddress) break;
      continue;
    }
    return acceptor;
  }
  return fail(Error::wrap("Adresse " + std::string(address) + " kann nicht gebunden werden: " + lastError.message(),
                          fromErrorCode(lastError)));
}

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// The acceptor and the io_context are held by reference and must outlive the coroutine; the
// callbacks are moved or copied into its frame.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::io_context& ioc, AcceptEvents events) {
  constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
  bool failing = false;
  std::chrono::steady_clock::duration pause = kAcceptPauseMin;
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kAsTuple);
    // Checked before the error is looked at, so that a shutdown is not reported as a failure.
    if (ec == asio::error::operation_aborted || !acceptor.is_open() || events.stopping()) break;
    // Neither starts nor ends a streak: the pause reached so far stays as it is.
    if (peerError(ec)) continue;
    if (ec) {
      if (!failing) {
        events.failing(ec);
        failing = true;
      }
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(kAsTuple);
      // Successive pauses are 50, 100, 200, 400, 800 and then 1000 ms. Only a successful accept
      // sets it back to the minimum.
      pause = std::min(pause * 2, kAcceptPauseMax);
      continue;
    }
    if (failing) {
      events.resumed();
      failing = false;
      pause = kAcceptPauseMin;
    }
    if (!events.accepted(std::move(socket))) break;
  }
}

}  // namespace base::net
