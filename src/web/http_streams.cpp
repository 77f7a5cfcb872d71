#include "web/http_streams.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace rovelog::http_streams {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

const auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Pieces of a streamed body waiting for the socket; with the one being
// written this bounds what a download holds in memory.
constexpr std::size_t kStreamQueuedPieces = 1;

// The producer's pieces on their way to the connection's coroutine. The end
// comes as an error: end of file after the last piece, anything else when
// producing failed.
using PieceChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

http::response<http::empty_body> chunkedHeader(HTTPResponse& res, unsigned version, bool keepAlive) {
  http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
  for (auto& [name, value] : res.headers) out.set(name, value);
  out.keep_alive(keepAlive);
  out.chunked(true);
  return out;
}

}  // namespace

template <class Stream>
asio::awaitable<bool> writeStreamed(Stream& stream, asio::thread_pool& producers, HTTPResponse res, unsigned version,
                                    bool keepAlive, bool head) {
  auto out = chunkedHeader(res, version, keepAlive);
  http::response_serializer<http::empty_body> serializer(out);
  auto [headerError, headerBytes] = co_await http::async_write_header(stream, serializer, kAsTuple);
  if (headerError) co_return false;
  if (head) co_return true;

  auto pieces = std::make_shared<PieceChannel>(stream.get_executor(), kStreamQueuedPieces);
  auto clientGone = std::make_shared<std::atomic<bool>>(false);
  asio::post(producers, [pieces, clientGone, produce = std::move(res.stream)] {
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
    auto chunk = http::make_chunk(asio::buffer(piece));
    auto [writeError, n] = co_await asio::async_write(stream, chunk, kAsTuple);
    if (writeError) {
      written = false;
      clientGone->store(true);
    }
  }
  if (!written) co_return false;
  auto last = http::make_chunk_last();
  auto [lastError, lastBytes] = co_await asio::async_write(stream, last, kAsTuple);
  co_return !lastError;
}

template <class Stream>
asio::awaitable<void> writeEventStream(Stream& stream, std::shared_ptr<EventStreamControl> control, HTTPResponse res,
                                       unsigned version, bool head) {
  const std::shared_ptr<EventStream> events = std::move(res.events);
  beast::tcp_stream& tcp = control->tcp;
  boost::system::error_code ignored;
  tcp.socket().set_option(asio::socket_base::send_buffer_size(kEventStreamSendBufferBytes), ignored);
  auto out = chunkedHeader(res, version, false);
  http::response_serializer<http::empty_body> serializer(out);
  tcp.expires_after(kEventStreamStall);
  auto [headerError, headerBytes] = co_await http::async_write_header(stream, serializer, kAsTuple);
  tcp.expires_never();
  if (headerError || head) co_return;

  // The feed calls these on the thread that publishes; what they do happens
  // on the connection's strand. A wake that comes while a chunk is being
  // written finds no wait and is not needed: the next pull comes right after.
  const auto onStrand = [weak = std::weak_ptr<EventStreamControl>(control),
                         strand = control->wait.get_executor()](void (*act)(EventStreamControl&)) {
    return [weak, strand, act] {
      asio::post(strand, [weak, act] {
        if (auto control = weak.lock()) act(*control);
      });
    };
  };
  const auto wake = onStrand([](EventStreamControl& c) { c.wait.cancel(); });
  events->onCut(onStrand([](EventStreamControl& c) { c.end(); }));

  // A client that closes its end (or sends anything at all) ends the stream
  // at once, not at the next write: its place is free for another viewer.
  control->reading = true;
  stream.async_read_some(asio::buffer(control->readBuffer), [control](boost::system::error_code, std::size_t) {
    control->reading = false;
    control->readEnded.cancel();
    control->end();
  });

  std::string piece;
  bool over = false;
  while (!control->ended && !over) {
    piece.clear();
    const EventStream::Pull pulled = events->pull(piece, kEventStreamPullBytes);
    if (pulled == EventStream::Pull::End) {
      over = true;
    } else if (pulled == EventStream::Pull::Empty) {
      // The buffer goes while the stream waits: most viewers wait most of the time.
      piece = std::string();
      events->notify(wake);
      control->wait.expires_after(kEventStreamIdle);
      auto [waitError] = co_await control->wait.async_wait(kAsTuple);
      if (control->ended) break;
      if (waitError) continue;  // woken
      piece = kEventStreamKeepAlive;
    }
    tcp.expires_after(kEventStreamStall);
    boost::system::error_code writeError;
    if (over) {
      auto last = http::make_chunk_last();
      std::tie(writeError, std::ignore) = co_await asio::async_write(stream, last, kAsTuple);
    } else {
      auto chunk = http::make_chunk(asio::buffer(piece));
      std::tie(writeError, std::ignore) = co_await asio::async_write(stream, chunk, kAsTuple);
    }
    tcp.expires_never();
    if (writeError == beast::error::timeout) events->stalled();
    if (writeError) break;
  }
  if (control->reading) {
    tcp.cancel();
    control->readEnded.expires_at(asio::steady_timer::time_point::max());
    co_await control->readEnded.async_wait(kAsTuple);
  }
}

template asio::awaitable<bool> writeStreamed(beast::tcp_stream&, asio::thread_pool&, HTTPResponse, unsigned, bool, bool);
template asio::awaitable<bool> writeStreamed(TLSStream&, asio::thread_pool&, HTTPResponse, unsigned, bool, bool);
template asio::awaitable<void> writeEventStream(beast::tcp_stream&, std::shared_ptr<EventStreamControl>, HTTPResponse,
                                                unsigned, bool);
template asio::awaitable<void> writeEventStream(TLSStream&, std::shared_ptr<EventStreamControl>, HTTPResponse, unsigned,
                                                bool);

}  // namespace rovelog::http_streams
