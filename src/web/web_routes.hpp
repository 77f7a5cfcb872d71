#pragma once

// The web viewer's routing and its plain answers, independent of the HTTP
// library: a request goes in as method and target, a response comes out as
// status, header fields and body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "web/live_viewers.hpp"

namespace rovelog {

namespace live {
class Feed;
}
namespace events {
class Zones;
}

class Store;
struct StoredCommand;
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
  // The records as they are stored: with it the viewer answers /live
  // (web/live_route.hpp, live/live_feed.hpp).
  std::shared_ptr<live::Feed> live = {};
  // How many /live streams may be open at once (web.liveViewers).
  std::shared_ptr<LiveViewers> liveViewers = std::make_shared<LiveViewers>();
  // The zones in force (events.geofences), for /zonen.geojson; without it, or
  // while it gives null, the maps draw no zones.
  std::function<std::shared_ptr<const events::Zones>()> zones = {};
  // Sends a tracker a command (ingest's CommandService::submit): with it,
  // and once accounts exist, an admin may send commands from /befehle.
  std::function<base::Result<StoredCommand>(std::string_view imei, std::string_view text, std::string_view who)>
      sendCommand = {};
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
  std::string viewerRole;     // its role ("viewer", "admin"); empty without a login
  std::string sessionToken;   // the token of the viewer's session cookie; empty for HTTP Basic and without a login

  // The value of the first header field `name`; empty when there is none.
  std::string header(std::string_view name) const;
};

// Takes one piece of a streamed body; false once the client is gone.
using BodySink = std::function<bool(std::string_view)>;

// An answer that stays open and carries text as it comes: a Server-Sent
// Events stream. The HTTP layer writes the header fields, then, on the
// connection's own strand and without ever blocking a thread, writes what
// `pull` gives, one chunk at a time; while there is nothing it waits for the
// wake it asked `notify` for, and after kEventStreamIdle without anything it
// sends kEventStreamKeepAlive, so that proxies keep the connection open. The
// connection ends with the stream: when pull says End, when the client is
// gone or has taken nothing for kEventStreamStall, when the stream cuts it
// off, or when the server stops.
// Not pulled for HEAD.
class EventStream {
 public:
  enum class Pull {
    Data,   // `out` got text
    Empty,  // nothing new yet
    End,    // the stream is over
  };

  virtual ~EventStream() = default;

  // Appends what is ready, up to about `maxBytes`, to `out`.
  virtual Pull pull(std::string& out, std::size_t maxBytes) = 0;
  // Calls `wake` once, from whatever thread, as soon as pull may have
  // something new; at once when it already has. Each call replaces the one
  // before.
  virtual void notify(std::function<void()> wake) = 0;
  // Calls `cut` once, from whatever thread, when the stream is to end at
  // once, also while a write to the client is pending (its reader has
  // fallen too far behind).
  virtual void onCut(std::function<void()> cut) = 0;
  // The stream ends because the client took nothing for kEventStreamStall.
  virtual void stalled() {}
};

// How long an event stream may be silent before the HTTP layer sends the
// keep-alive comment.
inline constexpr auto kEventStreamIdle = std::chrono::seconds(15);
inline constexpr std::string_view kEventStreamKeepAlive = ": ping\n\n";
// While records keep coming, a stream takes them in rounds at most this far
// apart, sooner where kEventStreamRoundBytes gather sooner (a quarter of what
// a viewer may fall behind in the feed): the delay an event may have beyond
// the wake-up of an idle stream.
inline constexpr auto kEventStreamPace = std::chrono::milliseconds(100);
inline constexpr std::size_t kEventStreamRoundBytes = 16 * 1024;
// A chunk the client has not taken by then ends its stream.
inline constexpr auto kEventStreamStall = std::chrono::seconds(10);
// What one pull may hand over: the most an event stream holds beside what
// the socket has taken.
inline constexpr std::size_t kEventStreamPullBytes = 16 * 1024;
// The kernel's send buffer of an event stream's socket, fixed rather than
// grown by the system up to megabytes: what a reader that takes nothing
// holds there.
inline constexpr int kEventStreamSendBufferBytes = 64 * 1024;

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
  // Set instead of `body` for an answer that stays open (see EventStream).
  std::shared_ptr<EventStream> events;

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
// and the fleet view's routes, the value charts (/verlauf), /ereignisse, /zonen.geojson, the exports, /live
// (with the feed), /metrics and /healthz (with probes) and 404. A HEAD request is answered like GET;
// the HTTP layer leaves out the body.
void routeRequest(HTTPResponse& res, HTTPRequest& req, Store& store, base::Logger& log,
                  const WebSettings& settings = {});

}  // namespace rovelog
