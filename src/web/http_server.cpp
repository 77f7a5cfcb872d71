// The HTTP side of the web viewer: listener, connections, graceful stop.
// Boost.Beast lives in this file and in web/http_streams.cpp (the answers
// that outlast their handler); routing and pages do not see it.
#include "web/http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/net/listen.hpp"
#include "base/net/run_blocking.hpp"
#include "access/viewer_access.hpp"
#include "live/live_feed.hpp"
#include "web/http_streams.hpp"
#include "web/login_routes.hpp"
#include "web/web_routes.hpp"
#include "web/web_tls.hpp"

namespace rovelog {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A client that has not sent its whole request header by then is dropped.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
// Page views read the store and render off the network threads.
constexpr std::size_t kPageWorkers = 2;
// Streamed bodies (downloads) are produced on threads of their own, so that a
// slow download never holds up a page view. Event streams need none: they
// run on their connections' strands.
constexpr std::size_t kStreamWorkers = 2;

constexpr std::string_view kAllInterfacesWarning =
    "WebUI ist ohne Login auf allen Netzwerk-Schnittstellen erreichbar - bei oeffentlichem Server "
    "'web.listen' auf 127.0.0.1 setzen und per SSH-Tunnel zugreifen";

constexpr std::string_view kNoAccountsWarning =
    "WebUI ohne Login: kein Benutzer angelegt (rovelog user add NAME legt einen an)";

// Awaited operations return their error code as the first tuple element instead of throwing, so
// timeouts and closed sockets are handled where they occur.
const auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Both the system and the generic category carry errno-style values and are reported as "errno";
// other categories, such as the HTTP parser's, keep their own name.
base::Error fromErrorCode(const boost::system::error_code& ec) {
  const bool system = ec.category() == boost::system::system_category() ||
                      ec.category() == boost::system::generic_category();
  return base::Error(ec.message(), system ? "errno" : ec.category().name(), ec.value());
}

// Browsers are told to come back over HTTPS only, for a year.
constexpr std::string_view kStrictTransportSecurity = "max-age=31536000";

using http_streams::TLSStream;

// One accepted connection; its socket lives on a strand of its own. Under
// HTTPS the TLS layer runs over the same TCP stream, whose timeouts still apply.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::shared_ptr<asio::ssl::context> tlsContext;  // kept while the connection uses it
  // Null under plain HTTP, which is how exchange() tells the two apart. Declared after `stream`
  // and `tlsContext`, so it is destroyed before both, which it refers to.
  std::unique_ptr<TLSStream> tls;
  std::shared_ptr<http_streams::EventStreamControl> events;  // while it carries an event stream; strand only
  // False while the connection waits for a request header; stop() may then close it at once.
  bool busy = false;       // guarded by Server::mutex
  bool streaming = false;  // an event stream, which never ends by itself; guarded by Server::mutex
};

}  // namespace

// The state behind WebUI. The accept loop and each connection's coroutine hold a shared_ptr to it,
// so it can outlive the handle until the last of them has ended.
struct WebUI::Server : std::enable_shared_from_this<Server> {
  Server(asio::io_context& ioc, Store& store, base::Logger& log, WebSettings settings)
      : ioc_(ioc), store_(store), log_(log), settings_(std::move(settings)), acceptor_(ioc) {}

  // join() lets jobs already queued run to their end; the pools' own destructors would drop those
  // not yet started. The jobs use the server's members, so this comes before the members go.
  ~Server() {
    workers_.join();
    streamWorkers_.join();
  }

  base::Status listen(const std::string& addr);
  void start();
  base::Status stop(std::chrono::steady_clock::time_point deadline);

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self);
  static asio::awaitable<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn);
  template <class Stream>
  static asio::awaitable<void> exchange(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn,
                                        Stream& stream);

  asio::awaitable<HTTPResponse> answer(HTTPRequest req);
  bool track(const std::shared_ptr<Connection>& conn);
  bool markIdle(Connection& conn);
  void markBusy(Connection& conn);
  bool markStreaming(Connection& conn);
  void forget(Connection& conn);
  bool stopping();
  static void closeLater(const std::shared_ptr<Connection>& conn);


  asio::io_context& ioc_;
  Store& store_;
  base::Logger& log_;
  const WebSettings settings_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  asio::thread_pool workers_{kPageWorkers};
  asio::thread_pool streamWorkers_{kStreamWorkers};
  // Shared by the server's event streams, so that wakes arriving together go out in one posted
  // delivery. Initialised from ioc_, which therefore has to be declared earlier.
  const std::shared_ptr<http_streams::EventStreamWakes> wakes_ =
      std::make_shared<http_streams::EventStreamWakes>(ioc_.get_executor());

  // Guards stopping_, acceptEnded_, connections_ and the two flags in each Connection.
  std::mutex mutex_;
  // Notified when the accept loop ends and when the last connection is forgotten; stop() waits for
  // both.
  std::condition_variable ended_;
  bool stopping_ = false;
  bool acceptEnded_ = false;
  // Weak, so that the map does not keep a connection alive: its coroutine does. An entry is erased
  // by forget() while serve() still holds the object, so a key is not left behind for a new
  // connection at the same address.
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
};

base::Status WebUI::Server::listen(const std::string& addr) {
  auto acceptor = base::net::openAcceptor(ioc_, addr);
  if (!acceptor) return std::unexpected(acceptor.error());
  acceptor_ = std::move(*acceptor);
  boost::system::error_code ec;
  // Read back from the socket, because an address with port 0 leaves the choice to the system. If
  // the endpoint cannot be read, the port is reported as 0 and listening still succeeds.
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

// Needs the server to be owned by a shared_ptr already, since shared_from_this() throws otherwise;
// that is why this is not done in the constructor.
void WebUI::Server::start() {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()),
                 [self = shared_from_this()](const std::exception_ptr& failure) {
                   // On a normal end acceptLoop() has set acceptEnded_ itself. Only an exception
                   // skips that, and without the lines below stop() would then wait until its
                   // deadline.
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     self->log_.error("WebUI beendet", {{"err", e.what()}});
                   }
                   std::lock_guard lock(self->mutex_);
                   self->acceptEnded_ = true;
                   self->ended_.notify_all();
                 });
}

// Check and insertion share one lock: either stop() finds the connection in the map, or the
// connection finds stopping_ set and is not served.
bool WebUI::Server::track(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  connections_.emplace(conn.get(), conn);
  return true;
}

// Called before each request is read; false ends the exchange. Because stopping_ is tested under
// the same lock, a connection that goes idle is either seen as idle by stop() or learns here that
// it must end.
bool WebUI::Server::markIdle(Connection& conn) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  conn.busy = false;
  return true;
}

void WebUI::Server::markBusy(Connection& conn) {
  std::lock_guard lock(mutex_);
  conn.busy = true;
}

// From here on stop() closes the connection although it is busy. False means that stop() has
// already made its pass over the connections, so the stream must not begin.
bool WebUI::Server::markStreaming(Connection& conn) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  conn.streaming = true;
  return true;
}

// Has to be called once for each tracked connection, however it ended, or stop() runs into its
// deadline.
void WebUI::Server::forget(Connection& conn) {
  std::lock_guard lock(mutex_);
  connections_.erase(&conn);
  if (connections_.empty()) ended_.notify_all();
}

bool WebUI::Server::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// stop() runs on a foreign thread, while the socket and `events` belong to the connection's
// strand, so the work is posted there. Closing makes pending reads and writes fail, which lets
// serve() run to its end and forget the connection. Closing twice does no harm, as errors are
// ignored.
void WebUI::Server::closeLater(const std::shared_ptr<Connection>& conn) {
  asio::post(conn->stream.get_executor(), [conn] {
    if (conn->events) conn->events->end();
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
  });
}

// The first call starts the shutdown: no new connections, idle ones and event streams closed, busy
// ones left to finish. Each call then waits, and one that reaches its deadline closes whatever is
// left without waiting for it to end.
base::Status WebUI::Server::stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    stopping_ = true;
    // The acceptor is in use by the accept loop, so it is closed on its own executor rather than
    // from this thread.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    // Event streams never finish by themselves: they end now, as idle
    // connections do. The feed's end reaches every stream too, also those
    // still being set up.
    if (settings_.live) settings_.live->close();
    for (const auto& [ptr, weak] : connections_) {
      // lock() comes first: `ptr` may be dereferenced only while `conn` keeps the object alive.
      if (auto conn = weak.lock(); conn && (!ptr->busy || ptr->streaming)) closeLater(conn);
    }
  }
  // Waiting releases mutex_, which forget() and the accept loop need to report their end. With a
  // deadline already past, the condition is tested and the call returns at once.
  const bool done =
      ended_.wait_until(lock, deadline, [this] { return acceptEnded_ && connections_.empty(); });
  if (done) return {};
  const std::size_t open = connections_.size();
  for (const auto& [ptr, weak] : connections_)
    if (auto conn = weak.lock()) closeLater(conn);
  return base::fail("WebUI: Frist abgelaufen, " + std::to_string(open) + " Verbindung(en) noch offen");
}

// Captures `this` without owning it; the coroutine that awaits the answer holds the server
// meanwhile.
asio::awaitable<HTTPResponse> WebUI::Server::answer(HTTPRequest req) {
  // The store read and the rendering run on the worker pool; only the result
  // travels back to the connection's strand, where the waiting coroutine resumes.
  return base::net::runBlocking(workers_, [this, req = std::move(req)]() mutable {
    HTTPResponse res;
    try {
      routeRequest(res, req, store_, log_, settings_);
    } catch (const std::exception&) {
      // Starts over, so that headers or a partly built body from before the exception do not go
      // out with the 500.
      res = HTTPResponse{};
      plainTextError(res, 500, "500 Internal Server Error");
    }
    return res;
  });
}

asio::awaitable<void> WebUI::Server::acceptLoop(std::shared_ptr<Server> self) {
  base::net::AcceptEvents events{
      .stopping = [self] { return self->stopping(); },
      .accepted =
          [self](base::net::StrandSocket socket) {
            auto conn = std::make_shared<Connection>(std::move(socket));
            if (!self->track(conn)) return false;
            // The coroutine's shared_ptr is what keeps the connection alive, as the map holds a
            // weak one. Detached is enough because serve() handles exceptions itself and reports
            // its end through forget().
            asio::co_spawn(conn->stream.get_executor(), serve(self, conn), asio::detached);
            return true;
          },
      .failing =
          [self](const boost::system::error_code& ec) {
            self->log_.warn("WebUI kann keine Verbindungen annehmen", {{"err", fromErrorCode(ec)}});
          },
      .resumed = [self] { self->log_.info("WebUI nimmt wieder Verbindungen an"); },
  };
  co_await base::net::acceptLoop(self->acceptor_, self->ioc_, std::move(events));
  // Also reached when the loop ended without stop(); closing the listener then refuses clients
  // instead of leaving them in the backlog.
  boost::system::error_code ignored;
  self->acceptor_.close(ignored);
  std::lock_guard lock(self->mutex_);
  self->acceptEnded_ = true;
  self->ended_.notify_all();
}

namespace {

// A header name that occurs twice keeps its last value, since set() replaces. prepare_payload()
// derives Content-Length from the body and so has to follow the move of the body.
http::response<http::string_body> toBeast(HTTPResponse&& res, unsigned version, bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (auto& [name, value] : res.headers) out.set(name, value);
  out.body() = std::move(res.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
  return out;
}

// An IPv4 client on a dual-stack socket appears with a v4-mapped IPv6 address, which the IPv6
// loopback test does not recognise; it is converted back to IPv4 and tested again.
bool isLoopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (!address.is_v6()) return false;
  const auto v6 = address.to_v6();
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
}

// The request as the routes see it: target, header fields, body and who sent it.
HTTPRequest toRequest(const http::request<http::string_body>& in, const tcp::socket& socket) {
  HTTPRequest req = parseTarget(std::string(in.method_string()), in.target());
  // Repeated fields stay separate entries, in the order they were sent.
  for (const auto& field : in) req.headers.emplace_back(field.name_string(), field.value());
  req.body = in.body();
  boost::system::error_code ec;
  // Fails when the client has already gone; address and loopback flag then stay as parseTarget()
  // left them.
  const auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    req.remoteAddress = peer.address().to_string();
    req.loopback = isLoopback(peer.address());
  }
  return req;
}

// What a request that does not parse gets before the connection closes.
std::optional<HTTPResponse> answerForBadRequest(const boost::system::error_code& ec) {
  // Only errors of the HTTP parser get an answer. Timeouts, resets and other socket errors belong
  // to other categories and close the connection silently.
  if (ec.category() != beast::http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  // The client closed between two requests, which is the normal end of keep-alive, or in the
  // middle of a header: nobody is left to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  HTTPResponse res;
  if (ec == http::error::header_limit) {
    // Covers a header that outgrew the parser's limit. The body limit below can be hit at this
    // stage as well, because a Content-Length above it already fails the header read.
    plainTextError(res, 431, "431 Request Header Fields Too Large");
  } else if (ec == http::error::body_limit) {
    plainTextError(res, 413, "413 Request Entity Too Large");
  } else {
    plainTextError(res, 400, "400 Bad Request");
  }
  return res;
}

}  // namespace

asio::awaitable<void> WebUI::Server::serve(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn) {
  // However the exchange ends (an exception means memory ran out), the socket
  // closes and the server forgets the connection.
  try {
    if (self->settings_.tls) {
      // A client that speaks plain HTTP here fails the handshake and gets no
      // answer it could follow into the clear.
      conn->tlsContext = self->settings_.tls->current();
      conn->tls = std::make_unique<TLSStream>(conn->stream, *conn->tlsContext);
      // The handshake gets the same time as a request header; exchange() sets the timer anew for
      // each header.
      conn->stream.expires_after(kReadHeaderTimeout);
      auto [handshakeError] = co_await conn->tls->async_handshake(asio::ssl::stream_base::server, kAsTuple);
      if (!handshakeError) co_await exchange(self, conn, *conn->tls);
    } else {
      co_await exchange(self, conn, conn->stream);
    }
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.socket().close(ignored);
  // Last, because stop() may return as soon as the map is empty, and by then the socket has to be
  // closed.
  self->forget(*conn);
}

// Runs the requests of one connection one after another: wait idle for a header, read the body,
// have the answer made on the workers, write it. Leaving the loop means that serve() closes the
// connection, so each `break` is a close and only a complete answer with keep-alive goes round
// again.
template <class Stream>
asio::awaitable<void> WebUI::Server::exchange(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn,
                                              Stream& stream) {
  // Outlives the loop because a read may take in the start of the next request; those bytes have
  // to be there for the next turn.
  beast::flat_buffer buffer;
  while (self->markIdle(*conn)) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBodyBytes);
    // Also limits the pause between requests: a keep-alive client that sends nothing for 10
    // seconds is closed, without an answer, as a timeout is not a parser error.
    conn->stream.expires_after(kReadHeaderTimeout);
    auto [readError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    if (readError) {
      if (auto bad = answerForBadRequest(readError)) {
        // The deadline set for the header would otherwise carry over to this write.
        conn->stream.expires_never();
        // 11 is Beast's notation for HTTP/1.1. It is fixed here because a header that failed to
        // parse may not have given a version.
        auto out = toBeast(std::move(*bad), 11, false);
        co_await http::async_write(stream, out, kAsTuple);
      }
      break;
    }
    self->markBusy(*conn);
    conn->stream.expires_never();
    // A request without a body is complete after its header; only others need the second read. If
    // that fails, the connection ends without an answer.
    if (!parser.is_done()) {
      auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, kAsTuple);
      if (bodyError) break;
    }
    // Refers into the parser, which lives for this turn only. toRequest() copies what the worker
    // needs.
    const auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const unsigned version = req.version();
    bool keepAlive = req.keep_alive();
    HTTPRequest request = toRequest(req, conn->stream.socket());
    request.secure = conn->tls != nullptr;
    HTTPResponse res = co_await self->answer(std::move(request));
    if (conn->tls) res.set("Strict-Transport-Security", kStrictTransportSecurity);
    // A stop may have begun while the answer was made; the client then learns from the header that
    // the connection closes.
    if (self->stopping()) keepAlive = false;
    if (res.events) {
      if (!self->markStreaming(*conn)) break;
      // Nothing is awaited since markStreaming(), so a close that stop() posts to the strand in
      // between runs only after `events` is set and can end the stream.
      conn->events = std::make_shared<http_streams::EventStreamControl>(conn->stream);
      co_await http_streams::writeEventStream(stream, conn->events, self->wakes_, std::move(res), version, head);
      break;
    }
    if (res.stream) {
      const bool complete =
          co_await http_streams::writeStreamed(stream, self->streamWorkers_, std::move(res), version, keepAlive, head);
      // After a body that broke off, the connection must close: the missing last chunk is how the
      // client notices, and another answer would be read as part of this one.
      if (!complete || !keepAlive) break;
      continue;
    }
    auto out = toBeast(std::move(res), version, keepAlive);
    boost::system::error_code writeError;
    // HEAD gets the header alone, with the Content-Length that the GET would have.
    if (head) {
      http::response_serializer<http::string_body> serializer(out);
      std::tie(writeError, std::ignore) = co_await http::async_write_header(stream, serializer, kAsTuple);
    } else {
      std::tie(writeError, std::ignore) = co_await http::async_write(stream, out, kAsTuple);
    }
    if (writeError || !keepAlive) break;
  }
}

WebUI::WebUI(std::shared_ptr<Server> server) : server_(std::move(server)) {}

WebUI::~WebUI() {
  // With the present moment as the deadline, the wait ends at once and connections still open are
  // closed. The resulting error is dropped, as a destructor cannot report it.
  if (server_) (void)server_->stop(std::chrono::steady_clock::now());
}

std::uint16_t WebUI::port() const { return server_->port_; }

base::Status WebUI::shutdown(std::chrono::steady_clock::time_point deadline) { return server_->stop(deadline); }

base::Result<std::unique_ptr<WebUI>> StartWebUI(asio::io_context& ioc, Store& store, base::Logger& log,
                                                const std::string& address, WebSettings settings) {
  const std::string& addr = address;
  auto server = std::make_shared<WebUI::Server>(ioc, store, log, std::move(settings));
  // Listening comes before start(), so on failure no coroutine holds the server and it is
  // destroyed on return.
  if (auto listening = server->listen(addr); !listening) return std::unexpected(listening.error());
  server->start();
  log.info("WebUI aktiv", {{"addr", addr}});
  // With an account the viewer has a login, wherever it listens.
  bool hasAccounts = false;
  // Read from the server, since `settings` has been moved from.
  if (const auto& access = server->settings_.access) {
    auto required = access->loginRequired();
    // A failed lookup counts as no account, so the warnings appear rather than being lost.
    hasAccounts = required && *required;
  }
  if (!hasAccounts && (addr.starts_with(":") || addr.starts_with("0.0.0.0:"))) log.warn(kAllInterfacesWarning);
  if (!hasAccounts && server->settings_.access) log.warn(kNoAccountsWarning);
  return std::make_unique<WebUI>(std::move(server));
}

}  // namespace rovelog
