/*
 * Lends connections and takes them back under one mutex. Both acquires wait until the pool is
 * closed, a connection is idle or made_ is below size_, then hand their lock to take, which
 * releases it before talking to the server. A Lease shares ownership of the pool, which therefore
 * outlives its borrowers and must itself be held by a shared_ptr.
 */
#include "store/postgres/pg_pool.hpp"

namespace rovelog::pg {
namespace {

constexpr std::string_view kClosedMessage = "Datenbank ist geschlossen";

}  // namespace

Pool::Pool(std::string uri, int size) : uri_(std::move(uri)), size_(size < 1 ? 1 : size) {}

Pool::Lease::~Lease() {
  if (!pool_ || !conn_) return;
  // A borrower that failed midway leaves no transaction behind for the next.
  if (conn_->ok() && conn_->inTransaction()) static_cast<void>(conn_->script("ROLLBACK"));
  pool_->giveBack(std::move(conn_));
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      --made_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  conn.reset();  // a closed pool's connection ends outside the lock
  freed_.notify_one();
}

base::Result<Pool::Lease> Pool::acquire() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  freed_.wait(lock, [this] { return closed_ || !idle_.empty() || made_ < size_; });
  --waiting_;
  return take(lock);
}

std::optional<base::Result<Pool::Lease>> Pool::acquireUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  const bool ready = freed_.wait_until(lock, deadline, [this] { return closed_ || !idle_.empty() || made_ < size_; });
  --waiting_;
  if (!ready) return std::nullopt;
  return take(lock);
}

base::Result<Pool::Lease> Pool::take(std::unique_lock<std::mutex>& lock) {
  if (closed_) return base::fail(std::string(kClosedMessage));
  if (!idle_.empty()) {
    std::unique_ptr<Connection> conn = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    Lease lease(shared_from_this(), std::move(conn));
    // If the reconnect fails, the lease's destructor returns the dead connection to the pool, so
    // made_ stays right and the next borrower tries again.
    if (!lease->alive()) {
      if (auto again = lease->reset(); !again) return base::fail(std::move(again.error()));
    }
    return lease;
  }
  // Counted before the lock is released, so that callers connecting at the same time cannot exceed
  // size_. A failed attempt takes its count back and wakes a waiter to try.
  ++made_;
  lock.unlock();
  auto conn = Connection::open(uri_);
  if (!conn) {
    {
      const std::lock_guard relock(mutex_);
      --made_;
    }
    freed_.notify_one();
    return base::fail(std::move(conn.error()));
  }
  return Lease(shared_from_this(), std::make_unique<Connection>(std::move(*conn)));
}

void Pool::close() {
  // Declared outside the locked block, so the idle connections are closed after the mutex is
  // released.
  std::vector<std::unique_ptr<Connection>> ending;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    made_ -= static_cast<int>(idle_.size());
    ending.swap(idle_);
  }
  freed_.notify_all();
}

int Pool::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace rovelog::pg
