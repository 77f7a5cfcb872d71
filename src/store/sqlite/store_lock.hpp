#pragma once

// The lock around the store's one connection: exclusive like a mutex, but a
// read that waits is handed the connection before any waiting write.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace rovelog {

// Reads come from people looking at the web page or the dump and are rare; the
// writes of the ingestion path arrive from many threads at once and each ends
// with a flush to disk. With a plain mutex a read queues behind all of those.
// Here the holder's release goes to a waiting read first. Writes among
// themselves are served in no particular order: each comes from a different
// tracker connection (one connection never has two writes waiting), so no
// order between them means anything, and a thread that finds the lock free
// takes it at once instead of waiting for a sleeping one to wake up.
//
// So that a flood of reads (the page has no login) cannot stop ingestion, a
// waiting write lets at most kReadsAheadOfWrite reads take the lock before it.
//
// A group (the writes of several publishes in one transaction) holds the lock
// for one thread from beginGroup to endGroup: it waits for its turn as a
// write does, and that thread's own reads and writes meanwhile go through
// without waiting, while every other thread waits for the group's end.
class StoreLock {
 public:
  static constexpr int kReadsAheadOfWrite = 8;

  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Holds the lock from construction to destruction.
  class [[nodiscard]] Turn {
   public:
    explicit Turn(StoreLock& lock, bool owned = true) : lock_(lock), owned_(owned) {}
    ~Turn() {
      if (owned_) lock_.release();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    StoreLock& lock_;
    bool owned_;  // false: a turn inside the calling thread's group, which gives nothing back
  };

  Turn read();
  Turn write();
  // A read that gives up at `deadline`: nullopt when the lock was not free
  // for it by then.
  std::optional<Turn> readUntil(std::chrono::steady_clock::time_point deadline);

  // Takes the lock as a write for the calling thread until it calls
  // endGroup; not nested.
  void beginGroup();
  void endGroup();
  // Whether the calling thread holds a group.
  bool inGroup() const;

  // How many callers wait for their turn at this moment, so that tests can
  // line them up before letting the holder go.
  int waitingReads() const;
  int waitingWrites() const;

 private:
  void release();
  // Waits for a write's turn and takes it; `lock` holds mutex_.
  void takeWrite(std::unique_lock<std::mutex>& lock);
  // Under mutex_: the calling thread holds a group.
  bool groupedHere() const { return groupOwner_ == std::this_thread::get_id(); }

  mutable std::mutex mutex_;
  std::condition_variable readTurn_;
  std::condition_variable writeTurn_;
  bool held_ = false;
  int waitingReads_ = 0;
  int waitingWrites_ = 0;
  // Reads that took the lock while a write was waiting, since a write last
  // took it. Not zero only while some write waits.
  int readsAheadOfWrite_ = 0;
  std::thread::id groupOwner_;  // the thread holding a group; none: no group
};

}  // namespace rovelog
