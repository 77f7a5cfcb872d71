#pragma once

// The broker's periodic round on the network threads' context: connections
// silent too long or past their close deadline, what has expired, the $SYS
// statistics, and the heap after many connections came or went.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/core/connection_registry.hpp"
#include "mqtt/core/session_expiry.hpp"
#include "mqtt/core/sys_topics.hpp"

namespace mqtt {

class Housekeeping {
 public:
  // Runs every `interval` until `closing` is set or stop() is called;
  // publishes the $SYS statistics when `sysTopics` is true.
  Housekeeping(boost::asio::io_context& ioc, const std::atomic<bool>& closing, std::chrono::milliseconds interval,
               ConnectionRegistry& connections, SessionExpiry& expiry, SysTopics& sys, bool sysTopics);

  // Starts the rounds; `networkThreads` is how many threads run the context
  // (for the statistics).
  void start(unsigned networkThreads);
  // Cancels the wait for the next round; any thread.
  void stop();

 private:
  void round();
  // Returns freed heap pages to the system after many connections came or went.
  void trimHeapAfterChurn();

  boost::asio::io_context& ioc_;
  const std::atomic<bool>& closing_;
  const std::chrono::milliseconds interval_;
  ConnectionRegistry& connections_;
  SessionExpiry& expiry_;
  SysTopics& sys_;
  const bool sysTopics_;
  std::optional<boost::asio::steady_timer> timer_;
  unsigned networkThreads_ = 0;        // for the statistics
  std::size_t connectionsAtTrim_ = 0;  // live connections at the last trim (rounds only)
};

}  // namespace mqtt
