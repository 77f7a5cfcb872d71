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

#include "mqtt/core/client_link.hpp"

namespace mqtt {

// Now, in the milliseconds of LinkClocks.
std::int64_t steadyMillis();

// Thread-safe. Holds the connections weakly: a connection removes itself
// when it ends.
class ConnectionRegistry {
 public:
  void add(const std::shared_ptr<ClientLink>& connection);
  void remove(const ClientLink* connection);
  std::size_t count() const;

  // Cuts the connections past their close deadline, and closes those silent
  // for longer than they may be (`nowMs` from steadyMillis()).
  void closeOverdue(std::int64_t nowMs);

  // Asks every connection to close, waits up to `grace`, then cuts the rest
  // and waits until every connection has removed itself.
  void closeAll(std::chrono::steady_clock::duration grace);

  // Hands `order` to every live connection (ClientLink::closeIf); returns at once.
  void closeWhere(const std::shared_ptr<const CloseOrder>& order);

 private:
  // A snapshot of the connections still alive, to act on without the lock.
  std::vector<std::shared_ptr<ClientLink>> live() const;

  mutable std::mutex mutex_;
  std::condition_variable gone_;
  std::unordered_map<const ClientLink*, std::weak_ptr<ClientLink>> connections_;
};

}  // namespace mqtt
