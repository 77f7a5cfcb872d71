#pragma once

// Hands functions from other threads to an io_context's threads, with fewer
// wake-ups than a post into the io_context.
//
// A thread that stores at full speed hands a result back to the network
// thread for every message. Posted into the io_context, each one wakes that
// thread out of its wait for the sockets (the reactor is interrupted with the
// scheduler's lock held, which the woken thread then wants first thing).
// Here the other thread appends to a queue under a lock of its own and
// signals an eventfd after letting go of it, and only when no signal is
// pending yet: a network thread that is busy takes every result that came in
// meanwhile with one wake-up.
//
// While work handed out through here still waits to start, a result may also
// wait for a later one's signal: the thread that is to do that work is busy
// with it anyway, and one wake-up of the network thread then carries several
// results. A result signals once fewer than kWaitingToHold works wait, and
// so does the kMaxHeld-th result held. Measured with 10 publishers and one
// storing thread, the network thread woke about 0.4 times per message
// instead of 1.9 and spent a third less CPU on each.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace base::net {

class HandBack {
 public:
  // Throws when no eventfd can be made or watched.
  explicit HandBack(boost::asio::io_context& io);
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;
  // Functions still queued are destroyed without running. Whoever hands
  // functions in must have stopped doing so.
  ~HandBack();

  // Results held back at most, and work that must still be waiting to start
  // for a result to be held back. The waiting work is what keeps the other
  // thread busy while the results released meanwhile travel to their clients
  // and bring back new work: with 3, 10 publishers left a storing thread on
  // tmpfs idle for about 3 % of a run (about 0.4 ms a time, the round trip
  // outlasting two stores of 0.13 ms). With 5 it no longer ran dry, and 10
  // publishers on tmpfs stored faster than with 3 in 6 of 8 alternating runs
  // (one tie). On disk, where a store takes 0.7 ms, it made no difference.
  static constexpr std::size_t kMaxHeld = 8;
  static constexpr int kWaitingToHold = 5;

  // Work whose result comes back through here: counted from when it is handed
  // to another thread (queued) until that thread starts it. Every work
  // counted as queued must start and hand back a result.
  void workQueued() { waiting_.fetch_add(1, std::memory_order_relaxed); }
  void workStarted() { waiting_.fetch_sub(1, std::memory_order_relaxed); }

  // From any thread: `fn` runs on one of the io_context's threads, functions
  // of one thread in the order they were handed in.
  template <class Fn>
  void post(Fn fn) {
    push(std::make_unique<Task<Fn>>(std::move(fn)));
  }

 private:
  struct Runnable {
    virtual ~Runnable() = default;
    virtual void run() = 0;
  };
  template <class Fn>
  struct Task final : Runnable {
    explicit Task(Fn f) : fn(std::move(f)) {}
    void run() override { fn(); }
    Fn fn;
  };

  void push(std::unique_ptr<Runnable> task);
  // Waits for the eventfd's next signal, then runs what is queued.
  void awaitSignal();
  void runQueued();

  boost::asio::posix::stream_descriptor event_;
  std::uint64_t signals_ = 0;  // what the eventfd read gives; its value is not needed
  std::mutex mutex_;
  std::vector<std::unique_ptr<Runnable>> queue_;  // guarded by mutex_
  bool signalled_ = false;                        // guarded by mutex_: a signal is on its way
  std::vector<std::unique_ptr<Runnable>> running_;  // io thread only
  std::atomic<int> waiting_{0};
};

}  // namespace base::net
