#include "store/sqlite/store_lock.hpp"

namespace rovelog {

StoreLock::Turn StoreLock::read() {
  std::unique_lock lock(mutex_);
  if (groupedHere()) return Turn(*this, false);
  ++waitingReads_;
  readTurn_.wait(lock, [this] { return !held_ && readsAheadOfWrite_ < kReadsAheadOfWrite; });
  --waitingReads_;
  held_ = true;
  if (waitingWrites_ > 0) ++readsAheadOfWrite_;
  return Turn(*this);
}

std::optional<StoreLock::Turn> StoreLock::readUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (groupedHere()) return std::optional<Turn>(std::in_place, *this, false);
  ++waitingReads_;
  const bool free =
      readTurn_.wait_until(lock, deadline, [this] { return !held_ && readsAheadOfWrite_ < kReadsAheadOfWrite; });
  --waitingReads_;
  // Giving up loses no wake-up: the lock is either held, and its release
  // wakes whoever is next then, or free for a write only, and release()
  // woke a write.
  if (!free) return std::nullopt;
  held_ = true;
  if (waitingWrites_ > 0) ++readsAheadOfWrite_;
  return std::optional<Turn>(std::in_place, *this);
}

void StoreLock::takeWrite(std::unique_lock<std::mutex>& lock) {
  ++waitingWrites_;
  writeTurn_.wait(lock, [this] {
    return !held_ && (waitingReads_ == 0 || readsAheadOfWrite_ >= kReadsAheadOfWrite);
  });
  --waitingWrites_;
  held_ = true;
  readsAheadOfWrite_ = 0;
}

StoreLock::Turn StoreLock::write() {
  std::unique_lock lock(mutex_);
  if (groupedHere()) return Turn(*this, false);
  takeWrite(lock);
  return Turn(*this);
}

void StoreLock::beginGroup() {
  std::unique_lock lock(mutex_);
  takeWrite(lock);
  groupOwner_ = std::this_thread::get_id();
}

void StoreLock::endGroup() {
  {
    const std::lock_guard lock(mutex_);
    groupOwner_ = {};
  }
  release();
}

bool StoreLock::inGroup() const {
  const std::lock_guard lock(mutex_);
  return groupedHere();
}

// One waiter is woken, of the kind whose turn it is. Should a newcomer take
// the lock first, the woken one waits again, and the newcomer's release wakes
// the next.
void StoreLock::release() {
  bool readsNext = false;
  {
    const std::lock_guard lock(mutex_);
    held_ = false;
    readsNext = waitingReads_ > 0 && readsAheadOfWrite_ < kReadsAheadOfWrite;
  }
  if (readsNext) {
    readTurn_.notify_one();
  } else {
    writeTurn_.notify_one();
  }
}

int StoreLock::waitingReads() const {
  const std::lock_guard lock(mutex_);
  return waitingReads_;
}

int StoreLock::waitingWrites() const {
  const std::lock_guard lock(mutex_);
  return waitingWrites_;
}

}  // namespace rovelog
