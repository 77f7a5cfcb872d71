#pragma once

// The live connections: housekeeping watches them for silence and overdue
// closes, and the broker's close() ends them and waits until they are gone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "mqtt/core/message.hpp"

namespace mqtt {

// What housekeeping and close() need of a connection. Thread-safe.
class ConnectionControl : public Peer {
 public:
  // Closes at once, without a word to the client.
  virtual void abort() = 0;

  // Milliseconds on the steady clock of the last packet (or of the accept
  // before CONNECT) and the silence after which the connection is dropped
  // (0: never).
  std::atomic<std::int64_t> lastActivityMs{0};
  std::atomic<std::int64_t> idleLimitMs{0};
  // Set when the connection was asked to close: past it, it is cut.
  std::atomic<std::int64_t> closeDeadlineMs{0};
};

// Now, in the milliseconds of ConnectionControl's times.
std::int64_t steadyMillis();

// Thread-safe. Holds the connections weakly: a connection removes itself
// when it ends.
class ConnectionRegistry {
 public:
  void add(const std::shared_ptr<ConnectionControl>& connection);
  void remove(const ConnectionControl* connection);
  std::size_t count() const;

  // Cuts the connections past their close deadline, and closes those silent
  // for longer than they may be (`nowMs` from steadyMillis()).
  void closeOverdue(std::int64_t nowMs);

  // Asks every connection to close, waits up to `grace`, then cuts the rest
  // and waits until every connection has removed itself.
  void closeAll(std::chrono::steady_clock::duration grace);

 private:
  // A snapshot of the connections still alive, to act on without the lock.
  std::vector<std::shared_ptr<ConnectionControl>> live() const;

  mutable std::mutex mutex_;
  std::condition_variable gone_;
  std::unordered_map<const ConnectionControl*, std::weak_ptr<ConnectionControl>> connections_;
};

}  // namespace mqtt
