#include "web/http_streams.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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

// When an event stream pulls again. While records keep coming, it takes them
// in rounds, sleeping between them without asking the feed to wake it: a
// flood then reaches each viewer in few pulls and writes, and costs the
// thread that stores nothing. The rounds begin close together after a wake
// and spread out, at most doubling their distance each time, to the time in
// which kEventStreamRoundBytes gather at the rate the last round saw, but at
// most kEventStreamPace. A round that finds nothing ends the flow: the stream
// waits for the feed's wake again.
class PullPace {
 public:
  using Clock = std::chrono::steady_clock;

  // A pull gave `bytes` at `now`.
  void pulled(std::size_t bytes, Clock::time_point now) {
    if (roundBytes_ == 0) {
      previousStart_ = roundStart_;
      roundStart_ = now;
    }
    roundBytes_ += bytes;
  }

  // A pull found nothing: the round is over. Whether records still flow
  // (the round took some), and the next round is due at nextRound().
  bool drained() {
    const bool took = roundBytes_ > 0;
    if (took && !flowing_) {
      spacing_ = kShortestSpacing;  // the first round after a wake
    } else if (took) {
      const Clock::duration fill = (roundStart_ - previousStart_) * kEventStreamRoundBytes / roundBytes_;
      spacing_ = std::clamp<Clock::duration>(std::min<Clock::duration>(fill, 2 * spacing_), kShortestSpacing,
                                             kEventStreamPace);
    }
    flowing_ = took;
    roundBytes_ = 0;
    return took;
  }

  Clock::time_point nextRound() const { return roundStart_ + spacing_; }

 private:
  static constexpr Clock::duration kShortestSpacing = std::chrono::milliseconds(1);

  Clock::time_point roundStart_{};
  Clock::time_point previousStart_{};
  Clock::duration spacing_ = kShortestSpacing;
  std::size_t roundBytes_ = 0;
  bool flowing_ = false;
};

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

void EventStreamWakes::wake(std::weak_ptr<EventStreamControl> stream) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(stream));
  if (posted_) return;
  posted_ = true;
  asio::post(executor_, [self = shared_from_this()] { self->deliver(); });
}

void EventStreamWakes::deliver() {
  std::vector<std::weak_ptr<EventStreamControl>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(queued_);
    posted_ = false;
  }
  for (const auto& weak : woken) {
    if (auto control = weak.lock()) asio::post(control->wait.get_executor(), [control] { control->wait.cancel(); });
  }
}

template <class Stream>
asio::awaitable<void> writeEventStream(Stream& stream, std::shared_ptr<EventStreamControl> control,
                                       std::shared_ptr<EventStreamWakes> wakes, HTTPResponse res, unsigned version,
                                       bool head) {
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

  // The feed calls these on the thread that stores; what they do happens on
  // the connection's strand. A wake that comes while a chunk is being
  // written finds no wait and is not needed: the next pull comes right after.
  const std::weak_ptr<EventStreamControl> weak = control;
  const auto wake = [wakes, weak] { wakes->wake(weak); };
  events->onCut([weak, strand = control->wait.get_executor()] {
    asio::post(strand, [weak] {
      if (auto control = weak.lock()) control->end();
    });
  });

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
  PullPace pace;
  while (!control->ended && !over) {
    piece.clear();
    const EventStream::Pull pulled = events->pull(piece, kEventStreamPullBytes);
    if (pulled == EventStream::Pull::End) {
      over = true;
    } else if (pulled == EventStream::Pull::Data) {
      pace.pulled(piece.size(), std::chrono::steady_clock::now());
    } else {
      // The buffer goes while the stream waits: most viewers wait most of the time.
      piece = std::string();
      if (pace.drained()) {
        control->wait.expires_at(pace.nextRound());
        co_await control->wait.async_wait(kAsTuple);
        continue;
      }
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
template asio::awaitable<void> writeEventStream(beast::tcp_stream&, std::shared_ptr<EventStreamControl>,
                                                std::shared_ptr<EventStreamWakes>, HTTPResponse, unsigned, bool);
template asio::awaitable<void> writeEventStream(TLSStream&, std::shared_ptr<EventStreamControl>,
                                                std::shared_ptr<EventStreamWakes>, HTTPResponse, unsigned, bool);

}  // namespace rovelog::http_streams
