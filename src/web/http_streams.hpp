#pragma once

// The answers of the web viewer that outlast their handler: downloads
// written while they are produced, and event streams that stay open. Part of
// the HTTP layer with web/http_server.cpp, the only other file that sees
// Boost.Beast; written once for plain TCP and once for TLS.

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "web/web_routes.hpp"

namespace rovelog::http_streams {

using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream&>;

// Writes `res`, whose body comes from `res.stream`, as a chunked body: the
// producer runs on `producers`, and each piece goes out once the client has
// taken the one before. True when the whole answer was written and the
// connection may carry the next request.
template <class Stream>
boost::asio::awaitable<bool> writeStreamed(Stream& stream, boost::asio::thread_pool& producers, HTTPResponse res,
                                           unsigned version, bool keepAlive, bool head);

// How an event stream is ended from outside its coroutine. Used on the
// connection's strand only.
struct EventStreamControl {
  explicit EventStreamControl(boost::beast::tcp_stream& tcp)
      : tcp(tcp), wait(tcp.get_executor()), readEnded(tcp.get_executor()) {}

  // Ends the stream: its wait and a write in progress end at once, and it
  // writes nothing more.
  void end() {
    ended = true;
    wait.cancel();
    tcp.cancel();
  }

  boost::beast::tcp_stream& tcp;  // the connection's, which outlives this
  boost::asio::steady_timer wait;  // for the next event, or the keep-alive
  bool ended = false;
  // The read that notices a client going away; the stream is over only once
  // it has ended too.
  std::array<char, 64> readBuffer{};
  bool reading = false;
  boost::asio::steady_timer readEnded;
};

// Carries the feed's wakes from the thread that stores to the streams'
// strands. That thread only queues them: one post per batch takes them to a
// network thread, which hands each to its stream. Any thread.
class EventStreamWakes : public std::enable_shared_from_this<EventStreamWakes> {
 public:
  explicit EventStreamWakes(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void wake(std::weak_ptr<EventStreamControl> stream);

 private:
  void deliver();

  const boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<EventStreamControl>> queued_;  // guarded by mutex_
  bool posted_ = false;                                     // guarded by mutex_
};

// Writes the header fields of `res`, then the text of `res.events` as it
// comes (see EventStream), on the strand of `control.tcp`, whose timeouts
// bound each write; `stream` is that TCP stream or the TLS layer over it.
// Returns when the stream is over; the connection is not to be used again.
template <class Stream>
boost::asio::awaitable<void> writeEventStream(Stream& stream, std::shared_ptr<EventStreamControl> control,
                                              std::shared_ptr<EventStreamWakes> wakes, HTTPResponse res,
                                              unsigned version, bool head);

}  // namespace rovelog::http_streams
