#pragma once

// Checkpoints of the store's write-ahead log on a thread of their own.
//
// Left to itself, SQLite copies the log back into the database file at the end
// of whichever commit lets the log pass 1,000 frames, inside that commit: the
// writer, and every caller queued behind it for the store's connection, waits
// for the copy and for the flush of the database file (after a retention
// batch that is hundreds of milliseconds). Here that copy runs on a connection
// of its own, beside the writes. The store's connection is needed only for
// what was committed during the copy, so that the next write finds the whole
// log copied and starts it over from the beginning; without that step the
// log would never stop growing under a steady stream of writes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "store/sqlite/sqlite.hpp"

namespace rovelog {

class WALCheckpointer final : public sqlite::WALCommitObserver {
 public:
  // A log of this many frames is due for a checkpoint, as with SQLite's own.
  static constexpr int kDueFrames = 1000;
  // The shortest time from one checkpoint to the next: while a reader keeps
  // old frames in use, the log stays long and every commit reports it due.
  static constexpr std::chrono::milliseconds kMinInterval{100};
  // The store's part waits until no more than this many frames were committed
  // during the last copy beside the writes, or until that copy ran this many
  // times: what is left for it is then little more than the flush.
  static constexpr int kFinishFrames = 64;
  static constexpr int kMaxCopies = 4;

  // The store's part: a passive checkpoint on the store's own connection,
  // taken while no other statement of the store runs.
  using FinishOnStore = std::function<void()>;

  // Opens a connection of its own to the database at `path` and starts the
  // thread. Until the store hands it the commits (observeWalCommits), it has
  // nothing to do.
  static base::Result<std::unique_ptr<WALCheckpointer>> start(const std::string& path, FinishOnStore finish);
  WALCheckpointer(sqlite::Connection db, FinishOnStore finish);

  // Stops the thread, after the checkpoint it may be running. Whatever the log
  // still holds stays there for the next checkpoint (SQLite makes one when the
  // last connection closes).
  ~WALCheckpointer();
  WALCheckpointer(const WALCheckpointer&) = delete;
  WALCheckpointer& operator=(const WALCheckpointer&) = delete;

  void walCommitted(int frames) noexcept override;

  // Checkpoints completed so far, and the frames of the log that the last
  // one had copied on its own connection before the store's part (-1: it
  // found no log), for tests.
  int completed() const { return completed_.load(std::memory_order_acquire); }
  int copiedFrames() const { return copiedFrames_.load(std::memory_order_relaxed); }

 private:
  void run(const std::stop_token& stop);

  sqlite::Connection db_;
  FinishOnStore finish_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::atomic<bool> due_{false};
  std::atomic<int> frames_{0};  // in the log after the newest commit
  std::atomic<int> completed_{0};
  std::atomic<int> copiedFrames_{0};
  std::jthread thread_;  // last: it starts after the members it uses and stops before they go
};

}  // namespace rovelog
