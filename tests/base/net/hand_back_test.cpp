#include "base/net/hand_back.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/net/run_blocking.hpp"

namespace base::net {
namespace {

namespace asio = boost::asio;

// An io_context with its hand-back, run by one thread of its own. The thread
// ends before the hand-back does, which must not end while that thread may
// still be inside it.
class IOThread {
 public:
  IOThread() : thread_([this] { io.run(); }) {}
  ~IOThread() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

  asio::io_context io;
  HandBack back{io};

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io.get_executor()};
  std::thread thread_;
};

// Senders that hand functions in as fast as they can, against an io thread
// that takes them in batches: a wake-up lost between the two leaves the last
// functions waiting forever, and the wait below runs out.
TEST(HandBack, RunsEveryFunctionOnTheIOThreadInEachSendersOrder) {
  constexpr int kSenders = 3;
  constexpr int kEach = 40001;
  IOThread io;
  HandBack& back = io.back;

  std::vector<std::vector<int>> seen(kSenders);  // touched on the io thread only
  std::atomic<int> foreign{0};
  std::promise<void> allRan;
  int ran = 0;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        back.post([&, s, i] {
          if (std::this_thread::get_id() != io.id()) ++foreign;
          seen[static_cast<std::size_t>(s)].push_back(i);
          if (++ran == kSenders * kEach) allRan.set_value();
        });
        // Now and then a pause, so that the io thread also waits for a signal
        // instead of always finding the next function queued.
        if (i % 997 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  for (auto& t : senders) t.join();
  ASSERT_EQ(allRan.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "functions left waiting";

  EXPECT_EQ(foreign.load(), 0);
  for (int s = 0; s < kSenders; ++s) {
    const auto& order = seen[static_cast<std::size_t>(s)];
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i) << "sender " << s;
  }
}

// Work on a pool whose result goes back through the hand-back: the coroutine
// gets each result and goes on on its own strand.
TEST(HandBack, ResumesTheAwaitingCoroutineOnItsStrand) {
  IOThread io;
  HandBack& back = io.back;
  asio::thread_pool pool(2);
  const auto strand = asio::make_strand(io.io);
  std::promise<std::vector<int>> results;

  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        std::vector<int> got;
        for (int i = 0; i < 200; ++i) {
          const int value = co_await runBlocking(pool.get_executor(), back, [i] { return i * 3; });
          if (!strand.running_in_this_thread()) got.push_back(-1);
          got.push_back(value);
        }
        results.set_value(std::move(got));
      },
      asio::detached);

  auto future = results.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto got = future.get();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i * 3);
  pool.join();
}

// A result waits for a later one only while handed-out work has still to
// start, and never more than kMaxHeld of them: a result once fewer than
// kWaitingToHold works wait, or the kMaxHeld-th, wakes the io thread.
TEST(HandBack, HoldsResultsOnlyWhileWorkWaitsAndNoMoreThanItsBound) {
  asio::io_context io;  // polled here, on this thread
  HandBack back(io);
  std::vector<int> ran;
  const auto post = [&](int n) { back.post([&ran, n] { ran.push_back(n); }); };

  for (int i = 0; i < HandBack::kWaitingToHold; ++i) back.workQueued();
  post(1);
  io.poll();
  EXPECT_TRUE(ran.empty()) << "held while work waits";

  for (int n = 2; n <= static_cast<int>(HandBack::kMaxHeld); ++n) post(n);
  io.poll();
  ASSERT_EQ(ran.size(), HandBack::kMaxHeld) << "the bound's result wakes";
  for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], static_cast<int>(i) + 1);

  ran.clear();
  post(20);
  io.poll();
  EXPECT_TRUE(ran.empty());
  back.workStarted();  // fewer waiting than it takes to hold
  post(21);
  io.poll();
  EXPECT_EQ(ran, (std::vector<int>{20, 21}));

  ran.clear();
  post(30);  // nothing held: at once
  io.poll();
  EXPECT_EQ(ran, (std::vector<int>{30}));
}

// Many coroutines on one io thread, each handing work to a one-thread pool
// in turn, so that results are held all the time: every one comes back.
TEST(HandBack, EveryHeldResultComesBack) {
  constexpr int kCoroutines = 41;
  constexpr int kCalls = 199;
  IOThread io;
  asio::thread_pool pool(1);
  std::atomic<int> done{0};
  std::atomic<long> sum{0};
  std::promise<void> allDone;
  for (int c = 0; c < kCoroutines; ++c)
    asio::co_spawn(
        asio::make_strand(io.io),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kCalls; ++i) sum += co_await runBlocking(pool.get_executor(), io.back, [i] { return i; });
          if (++done == kCoroutines) allDone.set_value();
        },
        asio::detached);
  ASSERT_EQ(allDone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << done.load() << " of " << kCoroutines << " coroutines finished";
  EXPECT_EQ(sum.load(), static_cast<long>(kCoroutines) * (kCalls * (kCalls - 1) / 2));
  pool.join();
}

// What is still queued when the hand-back ends is destroyed, not run and not
// leaked.
TEST(HandBack, DestroysWhatItDidNotRun) {
  asio::io_context io;  // never run
  auto held = std::make_shared<int>(7);
  bool ran = false;
  {
    HandBack back(io);
    for (int i = 0; i < 3; ++i) back.post([held, &ran] { ran = true; });
    EXPECT_EQ(held.use_count(), 4);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace base::net
