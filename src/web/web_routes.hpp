#pragma once

// The web viewer's routing and its plain answers, independent of the HTTP
// library: a request goes in as method and target, a response comes out as
// status, header fields and body.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"

namespace rovelog {

class Store;
struct Probes;
class WebTLS;
namespace access {
class ViewerAccess;
}

// The viewer's settings beyond its address.
struct WebSettings {
  // The map's tile URL template; empty draws the map without tiles.
  std::string tileURL;
  // The service's metrics and health (web/probe_routes.hpp): with them the
  // viewer also answers /metrics and /healthz.
  std::shared_ptr<const Probes> probes = {};
  // The accounts: with them every view but /healthz and /login needs a login
  // as soon as one account exists (web/login_routes.hpp).
  std::shared_ptr<access::ViewerAccess> access = {};
  // With it the viewer speaks HTTPS only (web/web_tls.hpp).
  std::shared_ptr<WebTLS> tls = {};
  // The fleet view shows a device offline once its newest message is older
  // than this (web.offlineMinutes, whose default it has).
  std::int64_t offlineMinutes = 30;
};

struct HTTPRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // the path of the target, still percent-encoded
  std::string query;   // the text after "?", without it; empty when there is none
  std::string id;      // the decoded path value of "/raw/{id}"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  std::string remoteAddress;  // the client's IP address, as text
  bool loopback = false;      // the client is this machine
  bool secure = false;        // the request came over TLS
  std::string viewer;         // the logged-in account; empty without a login

  // The value of the first header field `name`; empty when there is none.
  std::string header(std::string_view name) const;
};

// Takes one piece of a streamed body; false once the client is gone.
using BodySink = std::function<bool(std::string_view)>;

struct HTTPResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set instead of `body` for an answer written while it is produced: the
  // HTTP layer sends the header fields, then calls it once, off the network
  // threads, and sends each piece as one chunk as soon as the client has
  // taken the one before. A failure ends the connection without the last
  // chunk, so the client sees the body cut off. Not called for HEAD.
  std::function<base::Status(const BodySink&)> stream;

  // Replaces the field `name` or adds it.
  void set(std::string_view name, std::string_view value);
  // The value of `name`; empty when it is not set.
  std::string get(std::string_view name) const;
};

// Splits a request target into path and query. Targets in absolute form
// ("http://host/path") are reduced to their path.
HTTPRequest parseTarget(std::string method, std::string_view target);

// A plain-text answer: status, "text/plain; charset=utf-8", nosniff, and the
// message followed by a line end as the body.
void plainTextError(HTTPResponse& res, unsigned status, std::string_view message);

// Logs `message` at ERROR with the error, then answers 500 with the message.
void httpError(HTTPResponse& res, base::Logger& log, std::string_view message, const base::Error& err);

// GET /raw/{id}: the stored payload byte for byte.
void handleRaw(HTTPResponse& res, const HTTPRequest& req, Store& store);

// The whole route table: method check, path cleaning, /raw/{id}, /, the map's
// and the fleet view's routes, /metrics and /healthz (with probes) and 404. A HEAD request is answered like GET; the HTTP layer leaves
// out the body.
void routeRequest(HTTPResponse& res, HTTPRequest& req, Store& store, base::Logger& log,
                  const WebSettings& settings = {});

}  // namespace rovelog
