// Who gets the store's connection next. Each case holds the lock, lines up
// callers behind it (their counts show they wait), lets go and reads the order
// in which they got their turns.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/sqlite/store_lock.hpp"

namespace rovelog {
namespace {

class Queue {
 public:
  explicit Queue(StoreLock& lock) : lock_(lock) {}
  ~Queue() {
    for (auto& t : threads_) t.join();
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Each adds one caller and returns once it waits. The turn only writes down
  // its kind: turns exclude each other, so `order` needs no guard of its own.
  void addReads(int n) {
    for (int i = 0; i < n; ++i) {
      const int waiting = lock_.waitingReads();
      threads_.emplace_back([this] {
        const auto turn = lock_.read();
        order_ += 'r';
      });
      while (lock_.waitingReads() == waiting) std::this_thread::yield();
    }
  }
  void addWrites(int n) {
    for (int i = 0; i < n; ++i) {
      const int waiting = lock_.waitingWrites();
      threads_.emplace_back([this] {
        const auto turn = lock_.write();
        order_ += 'w';
      });
      while (lock_.waitingWrites() == waiting) std::this_thread::yield();
    }
  }

  // The kinds in the order of their turns, once every caller had its turn.
  std::string order() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return order_;
  }

 private:
  StoreLock& lock_;
  std::vector<std::thread> threads_;
  std::string order_;
};

// Writes were waiting first, yet every read that waits when the holder lets go
// comes before all of them; a plain mutex hands them out the other way round.
TEST(StoreLock, WaitingReadsGoBeforeWaitingWrites) {
  for (const bool heldByRead : {false, true}) {
    SCOPED_TRACE(heldByRead ? "held by a read" : "held by a write");
    StoreLock lock;
    Queue queue(lock);
    {
      const auto held = heldByRead ? lock.read() : lock.write();
      queue.addWrites(4);
      queue.addReads(3);
      queue.addWrites(2);
    }
    EXPECT_EQ(queue.order(), "rrrwwwwww");
  }
}

// A write that waits lets a limited run of reads go first and then has its
// turn, however many more reads wait; the later reads come right after it.
TEST(StoreLock, ReadsOvertakeAWaitingWriteOnlyALimitedNumberOfTimes) {
  constexpr int kReads = StoreLock::kReadsAheadOfWrite + 3;
  StoreLock lock;
  Queue queue(lock);
  {
    const auto held = lock.write();
    queue.addWrites(1);
    queue.addReads(kReads);
  }
  EXPECT_EQ(queue.order(), std::string(StoreLock::kReadsAheadOfWrite, 'r') + "w" + "rrr");
}

// Reads that overtook a write before it had its turn do not count against the
// next write: that one again waits behind a full run of reads at most.
TEST(StoreLock, EachWriteTurnStartsTheCountOfOvertakingReadsAfresh) {
  constexpr int kRun = StoreLock::kReadsAheadOfWrite;
  StoreLock lock;
  Queue queue(lock);
  {
    const auto held = lock.write();
    queue.addWrites(2);
    queue.addReads(2 * kRun + 1);
  }
  EXPECT_EQ(queue.order(), std::string(kRun, 'r') + "w" + std::string(kRun, 'r') + "w" + "r");
}

// A read with a deadline gives up while the lock stays held, and the writes
// that waited with it get their turns as if it had never been there; while
// the lock is free for it, it takes it at once.
TEST(StoreLock, ReadWithADeadlineGivesUpWhileTheLockIsHeld) {
  using namespace std::chrono_literals;
  StoreLock lock;
  Queue queue(lock);
  {
    const auto held = lock.write();
    queue.addWrites(2);
    EXPECT_FALSE(lock.readUntil(std::chrono::steady_clock::now() + 50ms).has_value());
    EXPECT_EQ(lock.waitingReads(), 0);
  }
  EXPECT_EQ(queue.order(), "ww");
  EXPECT_TRUE(lock.readUntil(std::chrono::steady_clock::now()).has_value());
}

// Until its deadline it waits as any read does: before the waiting writes.
TEST(StoreLock, ReadWithADeadlineGoesBeforeWaitingWrites) {
  StoreLock lock;
  Queue queue(lock);
  std::string order;
  std::thread timed;
  {
    const auto held = lock.write();
    queue.addWrites(2);
    timed = std::thread([&] {
      const auto turn = lock.readUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1));
      order = turn ? "r" : "-";
    });
    while (lock.waitingReads() == 0) std::this_thread::yield();
  }
  timed.join();
  EXPECT_EQ(order + queue.order(), "rww");
}

// A group holds the lock for its thread from beginGroup to endGroup: that
// thread's own reads and writes meanwhile pass (a plain write would wait for
// itself forever), everyone else's wait, and at its end the waiting reads go
// first as after any write.
TEST(StoreLock, AGroupLetsItsOwnThreadThroughAndHoldsTheOthersToItsEnd) {
  StoreLock lock;
  Queue queue(lock);
  std::string order;
  lock.beginGroup();
  EXPECT_TRUE(lock.inGroup());
  queue.addWrites(2);
  queue.addReads(2);
  {
    const auto read = lock.read();
    order += 'R';
  }
  {
    const auto write = lock.write();
    const auto nested = lock.read();
    order += 'W';
  }
  EXPECT_EQ(lock.waitingWrites(), 2);
  EXPECT_EQ(lock.waitingReads(), 2);
  std::thread other([&] { EXPECT_FALSE(lock.inGroup()); });  // the group is its opener's only
  other.join();
  lock.endGroup();
  EXPECT_FALSE(lock.inGroup());
  EXPECT_EQ(order + queue.order(), "RWrrww");
  // Given back, it is a lock as before for this thread too.
  const auto again = lock.write();
  EXPECT_EQ(lock.waitingReads(), 0);
}

}  // namespace
}  // namespace rovelog
