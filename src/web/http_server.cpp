// The HTTP side of the web viewer: listener, connections, graceful stop.
// All of Boost.Beast lives in this one file; routing and pages do not see it.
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
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/net/listen.hpp"
#include "base/net/run_blocking.hpp"
#include "web/web_routes.hpp"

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
// slow download never holds up a page view.
constexpr std::size_t kStreamWorkers = 2;
// Pieces of a streamed body waiting for the socket; with the one being
// written this bounds what a download holds in memory.
constexpr std::size_t kStreamQueuedPieces = 1;

constexpr std::string_view kAllInterfacesWarning =
    "WebUI ist ohne Login auf allen Netzwerk-Schnittstellen erreichbar - bei oeffentlichem Server "
    "'web.listen' auf 127.0.0.1 setzen und per SSH-Tunnel zugreifen";

const auto kAsTuple = asio::as_tuple(asio::use_awaitable);

base::Error fromErrorCode(const boost::system::error_code& ec) {
  const bool system = ec.category() == boost::system::system_category() ||
                      ec.category() == boost::system::generic_category();
  return base::Error(ec.message(), system ? "errno" : ec.category().name(), ec.value());
}

// One accepted connection; its socket lives on a strand of its own.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;  // guarded by Server::mutex
};

}  // namespace

struct WebUI::Server : std::enable_shared_from_this<Server> {
  Server(asio::io_context& ioc, Store& store, base::Logger& log, WebSettings settings)
      : ioc_(ioc), store_(store), log_(log), settings_(std::move(settings)), acceptor_(ioc) {}

  ~Server() {
    workers_.join();
    streamWorkers_.join();
  }

  base::Status listen(const std::string& addr);
  void start();
  base::Status stop(std::chrono::steady_clock::time_point deadline);

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self);
  static asio::awaitable<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn);
  static asio::awaitable<void> exchange(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn);

  asio::awaitable<HTTPResponse> answer(std::string method, std::string target);
  static asio::awaitable<bool> writeStreamed(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn,
                                             HTTPResponse res, unsigned version, bool keepAlive, bool head);
  bool track(const std::shared_ptr<Connection>& conn);
  bool markIdle(Connection& conn);
  void markBusy(Connection& conn);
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

  std::mutex mutex_;
  std::condition_variable ended_;
  bool stopping_ = false;
  bool acceptEnded_ = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
};

base::Status WebUI::Server::listen(const std::string& addr) {
  auto acceptor = base::net::openAcceptor(ioc_, addr);
  if (!acceptor) return std::unexpected(acceptor.error());
  acceptor_ = std::move(*acceptor);
  boost::system::error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void WebUI::Server::start() {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()),
                 [self = shared_from_this()](const std::exception_ptr& failure) {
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

bool WebUI::Server::track(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  connections_.emplace(conn.get(), conn);
  return true;
}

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

void WebUI::Server::forget(Connection& conn) {
  std::lock_guard lock(mutex_);
  connections_.erase(&conn);
  if (connections_.empty()) ended_.notify_all();
}

bool WebUI::Server::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void WebUI::Server::closeLater(const std::shared_ptr<Connection>& conn) {
  asio::post(conn->stream.get_executor(), [conn] {
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
  });
}

base::Status WebUI::Server::stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    stopping_ = true;
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    for (const auto& [ptr, weak] : connections_) {
      if (auto conn = weak.lock(); conn && !ptr->busy) closeLater(conn);
    }
  }
  const bool done =
      ended_.wait_until(lock, deadline, [this] { return acceptEnded_ && connections_.empty(); });
  if (done) return {};
  const std::size_t open = connections_.size();
  for (const auto& [ptr, weak] : connections_)
    if (auto conn = weak.lock()) closeLater(conn);
  return base::fail("WebUI: Frist abgelaufen, " + std::to_string(open) + " Verbindung(en) noch offen");
}

asio::awaitable<HTTPResponse> WebUI::Server::answer(std::string method, std::string target) {
  // The store read and the rendering run on the worker pool; only the result
  // travels back to the connection's strand, where the waiting coroutine resumes.
  return base::net::runBlocking(workers_, [this, method = std::move(method), target = std::move(target)]() mutable {
    HTTPResponse res;
    try {
      HTTPRequest req = parseTarget(std::move(method), target);
      routeRequest(res, req, store_, log_, settings_);
    } catch (const std::exception&) {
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
  boost::system::error_code ignored;
  self->acceptor_.close(ignored);
  std::lock_guard lock(self->mutex_);
  self->acceptEnded_ = true;
  self->ended_.notify_all();
}

namespace {

http::response<http::string_body> toBeast(HTTPResponse&& res, unsigned version, bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (auto& [name, value] : res.headers) out.set(name, value);
  out.body() = std::move(res.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
  return out;
}

// What a request that does not parse gets before the connection closes.
std::optional<HTTPResponse> answerForBadRequest(const boost::system::error_code& ec) {
  if (ec.category() != beast::http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  HTTPResponse res;
  if (ec == http::error::header_limit) {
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
    co_await exchange(self, conn);
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.socket().close(ignored);
  self->forget(*conn);
}

asio::awaitable<void> WebUI::Server::exchange(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn) {
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
  while (self->markIdle(*conn)) {
    http::request_parser<http::string_body> parser;
    stream.expires_after(kReadHeaderTimeout);
    auto [readError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    if (readError) {
      if (auto bad = answerForBadRequest(readError)) {
        stream.expires_never();
        auto out = toBeast(std::move(*bad), 11, false);
        co_await http::async_write(stream, out, kAsTuple);
      }
      break;
    }
    self->markBusy(*conn);
    stream.expires_never();
    if (!parser.is_done()) {
      auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, kAsTuple);
      if (bodyError) break;
    }
    const auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const unsigned version = req.version();
    bool keepAlive = req.keep_alive();
    HTTPResponse res = co_await self->answer(std::string(req.method_string()), std::string(req.target()));
    if (self->stopping()) keepAlive = false;
    if (res.stream) {
      const bool complete = co_await writeStreamed(self, conn, std::move(res), version, keepAlive, head);
      if (!complete || !keepAlive) break;
      continue;
    }
    auto out = toBeast(std::move(res), version, keepAlive);
    boost::system::error_code writeError;
    if (head) {
      http::response_serializer<http::string_body> serializer(out);
      std::tie(writeError, std::ignore) = co_await http::async_write_header(stream, serializer, kAsTuple);
    } else {
      std::tie(writeError, std::ignore) = co_await http::async_write(stream, out, kAsTuple);
    }
    if (writeError || !keepAlive) break;
  }
}

namespace {

// The producer's pieces on their way to the connection's coroutine. The end
// comes as an error: end of file after the last piece, anything else when
// producing failed.
using PieceChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

}  // namespace

asio::awaitable<bool> WebUI::Server::writeStreamed(std::shared_ptr<Server> self, std::shared_ptr<Connection> conn,
                                                   HTTPResponse res, unsigned version, bool keepAlive, bool head) {
  auto& stream = conn->stream;
  http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
  for (auto& [name, value] : res.headers) out.set(name, value);
  out.keep_alive(keepAlive);
  out.chunked(true);
  http::response_serializer<http::empty_body> serializer(out);
  auto [headerError, headerBytes] = co_await http::async_write_header(stream, serializer, kAsTuple);
  if (headerError) co_return false;
  if (head) co_return true;

  auto pieces = std::make_shared<PieceChannel>(stream.get_executor(), kStreamQueuedPieces);
  auto clientGone = std::make_shared<std::atomic<bool>>(false);
  asio::post(self->streamWorkers_, [pieces, clientGone, produce = std::move(res.stream)] {
    // Each piece waits here until the channel has room: the socket sets the pace.
    const auto send = [&pieces](boost::system::error_code ec, std::string_view piece) {
      try {
        pieces->async_send(ec, std::string(piece), asio::use_future).get();
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    base::Status produced;
    try {
      produced = produce([&](std::string_view piece) { return !clientGone->load() && send({}, piece); });
    } catch (const std::exception& e) {
      produced = base::fail(e.what());
    }
    const boost::system::error_code end =
        produced ? make_error_code(asio::error::eof) : make_error_code(asio::error::operation_aborted);
    send(end, {});
  });

  // Pieces keep being taken after the client is gone, until the producer has
  // seen it and ended: the connection outlives the work done for it.
  bool written = true;
  for (;;) {
    auto [ec, piece] = co_await pieces->async_receive(kAsTuple);
    if (ec) {
      if (ec != asio::error::eof) written = false;
      break;
    }
    if (!written) continue;
    auto [writeError, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)), kAsTuple);
    if (writeError) {
      written = false;
      clientGone->store(true);
    }
  }
  if (!written) co_return false;
  auto [lastError, lastBytes] = co_await asio::async_write(stream, http::make_chunk_last(), kAsTuple);
  co_return !lastError;
}

WebUI::WebUI(std::shared_ptr<Server> server) : server_(std::move(server)) {}

WebUI::~WebUI() {
  if (server_) (void)server_->stop(std::chrono::steady_clock::now());
}

std::uint16_t WebUI::port() const { return server_->port_; }

base::Status WebUI::shutdown(std::chrono::steady_clock::time_point deadline) { return server_->stop(deadline); }

base::Result<std::unique_ptr<WebUI>> StartWebUI(asio::io_context& ioc, Store& store, base::Logger& log,
                                                const std::string& address, WebSettings settings) {
  const std::string& addr = address;
  auto server = std::make_shared<WebUI::Server>(ioc, store, log, std::move(settings));
  if (auto listening = server->listen(addr); !listening) return std::unexpected(listening.error());
  server->start();
  log.info("WebUI aktiv", {{"addr", addr}});
  if (addr.starts_with(":") || addr.starts_with("0.0.0.0:")) log.warn(kAllInterfacesWarning);
  return std::make_unique<WebUI>(std::move(server));
}

}  // namespace rovelog
