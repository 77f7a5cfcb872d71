/*
 * Tracks the broker's connections by raw pointer and acts on them in bulk. The bulk actions work
 * on the snapshot from live(), so mutex_ is free while a link is being called, and the link, held
 * strongly, cannot vanish midway. remove() is the other half of closeAll(): it signals gone_ when
 * the map empties, and closeAll() returns only then.
 */
#include "mqtt/core/connection_registry.hpp"

namespace mqtt {

namespace {

// How often closeAll(), once the grace has passed, cuts what is still
// registered.
constexpr auto kRecutInterval = std::chrono::milliseconds(100);

}  // namespace

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ConnectionRegistry::add(const std::shared_ptr<ClientLink>& connection) {
  std::lock_guard lock(mutex_);
  connections_.emplace(connection.get(), connection);
}

void ConnectionRegistry::remove(const ClientLink* connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
  if (connections_.empty()) gone_.notify_all();
}

std::size_t ConnectionRegistry::count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::vector<std::shared_ptr<ClientLink>> ConnectionRegistry::live() const {
  std::vector<std::shared_ptr<ClientLink>> live;
  std::lock_guard lock(mutex_);
  live.reserve(connections_.size());
  for (const auto& [raw, weak] : connections_) {
    // An expired entry is skipped but stays in the map until remove(), so count() may exceed the
    // size of this snapshot.
    if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  return live;
}

void ConnectionRegistry::closeOverdue(std::int64_t nowMs) {
  for (const auto& connection : live()) {
    auto deadline = connection->clocks().closeDeadlineMs.load();
    // A deadline of 0 means none is set.
    if (deadline != 0 && nowMs >= deadline) {
      connection->abort();
      continue;
    }
    // Silent for longer than its keep-alive allows (or, before CONNECT, the
    // connect timeout): closed [MQTT-3.1.2-24].
    auto limit = connection->clocks().idleLimitMs.load();
    // With a limit of 90000 and the last activity at 10000, the link is overdue from nowMs 100000
    // on; a limit of 0 switches the check off.
    if (limit != 0 && nowMs - connection->clocks().lastActivityMs.load() >= limit) {
      if (connection->version() == ProtocolVersion::V5) {
        connection->requestClose(ReasonCode::KeepAliveTimeout);
        // Later rounds then do not ask for the same close again.
        connection->clocks().idleLimitMs.store(0);
      } else {
        connection->abort();
      }
    }
  }
}

void ConnectionRegistry::closeWhere(const std::shared_ptr<const CloseOrder>& order) {
  for (const auto& connection : live()) connection->closeIf(order);
}

void ConnectionRegistry::closeAll(std::chrono::steady_clock::duration grace) {
  for (const auto& connection : live()) connection->requestClose(ReasonCode::ServerShuttingDown);
  {
    std::unique_lock lock(mutex_);
    gone_.wait_for(lock, grace, [this] { return connections_.empty(); });
  }
  // The cut is repeated because a connection added after one snapshot is caught only by the next.
  // This wait has no time limit, so the caller must not block a thread that remove() depends on.
  for (;;) {
    for (const auto& connection : live()) connection->abort();
    std::unique_lock lock(mutex_);
    if (gone_.wait_for(lock, kRecutInterval, [this] { return connections_.empty(); })) break;
  }
}

}  // namespace mqtt
