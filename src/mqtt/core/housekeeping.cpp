/*
 * Runs one coroutine on the network context that waits out the interval, does a round and waits
 * again, until closing_ is set or the timer is cancelled. Rounds follow each other within that
 * coroutine, so they do not overlap, and the count kept from the last trim needs no lock.
 */
#include "mqtt/core/housekeeping.hpp"

#include <exception>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mqtt {

namespace asio = boost::asio;

Housekeeping::Housekeeping(asio::io_context& ioc, const std::atomic<bool>& closing,
                           std::chrono::milliseconds interval, ConnectionRegistry& connections,
                           SessionExpiry& expiry, SysTopics& sys, bool sysTopics)
    : ioc_(ioc),
      closing_(closing),
      interval_(interval),
      connections_(connections),
      expiry_(expiry),
      sys_(sys),
      sysTopics_(sysTopics) {}

void Housekeeping::start(unsigned networkThreads) {
  networkThreads_ = networkThreads;
  timer_.emplace(ioc_);
  asio::co_spawn(
      ioc_,
      [this]() -> asio::awaitable<void> {
        while (!closing_) {
          // Counted from the end of the last round, so a slow round delays the next.
          timer_->expires_after(interval_);
          auto [ec] = co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || closing_) break;
          round();
        }
      },
      [](std::exception_ptr) {});
}

void Housekeeping::stop() {
  asio::post(ioc_, [this] {
    if (timer_) timer_->cancel();
  });
}

void Housekeeping::round() {
  connections_.closeOverdue(steadyMillis());
  expiry_.run();
  if (sysTopics_) sys_.publish(networkThreads_);
  trimHeapAfterChurn();
}

void Housekeeping::trimHeapAfterChurn() {
  // A burst of connects or disconnects leaves the freed handshake and packet
  // buffers scattered between long-lived objects; once the number of
  // connections has moved a lot, the allocator gives those pages back.
  constexpr std::size_t kChurn = 256;
  const std::size_t live = connections_.count();
  // The counts are unsigned, so the smaller is taken from the larger. After a trim at 1000, 800
  // live is a move of 200 and is left alone; 744 is a move of 256 and trims.
  const std::size_t moved = live > connectionsAtTrim_ ? live - connectionsAtTrim_ : connectionsAtTrim_ - live;
  if (moved < kChurn) return;
  // The baseline moves only with a trim, so slow drift adds up over the rounds.
  connectionsAtTrim_ = live;
  ::malloc_trim(0);
}

}  // namespace mqtt
