// The storage hook's writing thread: the broker posts every publish there
// (publishExecutor) and awaits it. Here the test posts the publishes itself,
// as the connections would, and watches order, shutdown and the reads that
// meet the queued writes.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ingest/storage_hook.hpp"
#include "store/store.hpp"
#include "base/logger.hpp"
#include "mqtt/core/hook.hpp"
#include "mqtt/protocol/packet.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::TempDir;
using testing::openOrFail;

// Only a broken writer ever waits this long.
constexpr auto kPatience = 10s;

mqtt::Publish publishOf(const std::string& topic, std::int64_t ts) {
  mqtt::Publish pk;
  pk.topic = topic;
  pk.payload = mqtt::Payload(R"({"ts":)" + std::to_string(ts) + R"(,"sp":3,"16":"7"})");
  pk.qos = mqtt::QoS::AtLeastOnce;
  pk.packetID = 1;
  return pk;
}

class StorageHookWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto executor = hook_->publishExecutor();
    ASSERT_TRUE(executor.has_value());
    writer_ = *executor;
  }
  void TearDown() override { hook_->stop(); }

  // Queues one publish as a connection would and counts its answer.
  void post(const std::string& topic, std::int64_t ts) {
    boost::asio::post(writer_, [this, pk = publishOf(topic, ts)] {
      const auto out = hook_->onPublish(client_, pk);
      const std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      (out ? accepted_ : refused_)++;
    });
  }

  TempDir dir_;
  std::string path_ = dir_.file("rovelog.db");
  std::shared_ptr<Store> store_ = openOrFail(path_);
  Peer peer_{path_};
  base::Logger log_{[](std::string_view) {}};
  std::shared_ptr<StorageHook> hook_ = std::make_shared<StorageHook>(store_, log_);
  boost::asio::any_io_executor writer_;
  const mqtt::ClientInfo client_{};
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
  int accepted_ = 0;
  int refused_ = 0;
};

// Publishes of several connections, queued interleaved, run on one thread (not
// the caller's) in the order they were queued: each connection's messages get
// increasing ids, and each publish's rows are complete.
TEST_F(StorageHookWriterTest, PublishesRunOnOneThreadInTheOrderTheyCame) {
  constexpr int kConnections = 4;
  constexpr int kEach = 15;
  std::vector<std::string> expected;
  for (int n = 0; n < kEach; ++n) {
    for (int c = 0; c < kConnections; ++c) {
      const std::string topic = "35" + std::to_string(c) + "/data";
      post(topic, n);
      expected.push_back(topic + " " + std::to_string(n));
    }
  }
  hook_->stop();

  EXPECT_EQ(accepted_, kConnections * kEach);
  ASSERT_EQ(threads_.size(), 1u);
  EXPECT_NE(*threads_.begin(), std::this_thread::get_id());
  std::vector<std::string> stored;
  for (const auto& row : peer_.query("SELECT m.topic, r.ts, m.parsed FROM raw_messages m "
                                       "JOIN records r ON r.raw_id = m.id ORDER BY m.id")) {
    EXPECT_EQ(row[2], "1") << row[0];
    stored.push_back(row[0] + " " + row[1]);
  }
  EXPECT_EQ(stored, expected);
}

// stop() lets every publish that waits in the queue run to its end (the
// broker's connections are gone by then, but their messages were accepted):
// nothing queued is dropped.
TEST_F(StorageHookWriterTest, StopRunsEveryQueuedPublishToItsEnd) {
  constexpr int kQueued = 25;
  std::promise<void> open;
  boost::asio::post(writer_, [gate = open.get_future()] { gate.wait(); });
  for (int n = 0; n < kQueued; ++n) post("77/data", n);
  // Opened while stop() most likely waits already; stop() must wait either way.
  std::thread opener([&open] {
    std::this_thread::sleep_for(50ms);
    open.set_value();
  });
  hook_->stop();
  opener.join();

  const std::lock_guard lock(mutex_);
  EXPECT_EQ(accepted_, kQueued);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM raw_messages WHERE parsed = 1"), std::to_string(kQueued));
  EXPECT_EQ(peer_.value("SELECT count(*) FROM record_io"), std::to_string(kQueued));
}

// A read that arrives while the writing thread has a queue of publishes gets
// the connection after the statement that holds it, not after the queue. The
// writer is held inside its first insert by another connection's write lock
// (the busy timeout keeps it waiting), the read lines up behind it, and the
// lock goes away: the read sees that one message and none of the queued ones.
TEST_F(StorageHookWriterTest, ReadGoesBeforeThePublishesQueuedBehindTheWriter) {
  constexpr int kQueued = 30;
  Peer holder(path_);
  holder.exec("BEGIN IMMEDIATE");
  for (int n = 0; n < kQueued; ++n) post("88/data", n);

  // The writer takes the store's lock once it runs; a read that comes before
  // that simply reads, so another one is sent until one waits.
  std::future<base::Result<std::int64_t>> read;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    read = std::async(std::launch::async, [this] { return store_->CountMessages(""); });
    while (read.wait_for(1ms) == std::future_status::timeout && std::chrono::steady_clock::now() < deadline) {
      if (store_->waitingReads() == 1) {
        waiting = true;
        break;
      }
    }
  }
  ASSERT_TRUE(waiting) << "no read ever waited for the writer";
  holder.exec("ROLLBACK");

  const auto count = read.get();
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_LE(*count, 1);
  hook_->stop();
  EXPECT_EQ(accepted_, kQueued);
  EXPECT_EQ(peer_.value("SELECT count(*) FROM raw_messages WHERE parsed = 1"), std::to_string(kQueued));
}

// A publish whose raw insert fails on the writing thread comes back refused
// (the broker then neither acknowledges it nor keeps the connection), and the
// publishes queued behind it are stored as usual.
TEST_F(StorageHookWriterTest, RefusalOnTheWriterReachesItsCallerAndTheQueueGoesOn) {
  peer_.exec("CREATE TRIGGER refuse_raw BEFORE INSERT ON raw_messages WHEN NEW.topic = 'bad/data' "
               "BEGIN SELECT RAISE(ABORT, 'voll'); END");
  post("1/data", 1);
  post("bad/data", 2);
  post("3/data", 3);
  hook_->stop();

  EXPECT_EQ(accepted_, 2);
  EXPECT_EQ(refused_, 1);
  EXPECT_EQ(peer_.query("SELECT topic FROM raw_messages ORDER BY id"), (Peer::Rows{{"1/data"}, {"3/data"}}));
}

}  // namespace
}  // namespace rovelog
