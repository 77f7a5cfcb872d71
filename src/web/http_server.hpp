#pragma once

// The web viewer: a small read-only HTTP server on the broker's io_context
// with the message list page at "/" and the raw payload at "/raw/{id}".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "web/web_routes.hpp"

namespace boost::asio {
class io_context;
}

namespace rovelog {

class Store;

// The running HTTP server. Serving happens on the io_context that StartWebUI
// was given; this handle only reports and stops.
class WebUI {
 public:
  struct Server;

  explicit WebUI(std::shared_ptr<Server> server);
  ~WebUI();  // stops without waiting, if shutdown() was not called
  WebUI(const WebUI&) = delete;
  WebUI& operator=(const WebUI&) = delete;

  // The port the listener is bound to (the chosen one when the address asked for port 0).
  std::uint16_t port() const;

  // Graceful stop, to be called from a thread that does not run the io_context:
  // stops accepting, closes idle connections at once, lets requests in
  // progress finish and closes their connections after the answer. Returns
  // when every connection has ended, or at `deadline`; then the remaining
  // connections are closed and the result is an error. Calling it again only
  // waits again.
  base::Status shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Server> server_;
};

// Opens the listening socket at `address` ("host:port", "[v6]:port" or ":port"
// for all interfaces) and starts serving on `ioc`.
// Returns only after the socket is bound and listening, so a busy port or an
// address that does not parse is this call's error (and nothing is logged).
// Logs "WebUI aktiv" and, for an all-interfaces address, the warning about
// the missing login. `store` and `log` must outlive the server.
base::Result<std::unique_ptr<WebUI>> StartWebUI(boost::asio::io_context& ioc, Store& store, base::Logger& log,
                                                const std::string& address, WebSettings settings = {});

}  // namespace rovelog
