// Checkpoints of the write-ahead log beside the store's writes: the log stays
// short under a stream of commits, nothing committed is lost, and closing the
// store while a checkpoint runs ends.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_fixture.hpp"
#include "store/sqlite/wal_checkpointer.hpp"

namespace rovelog {
namespace {

using testing::Peer;
using testing::TempDir;

constexpr std::uintmax_t kMiB = 1024 * 1024;

std::uintmax_t walBytes(const std::string& db) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db + "-wal", ec);
  return ec ? 0 : size;
}

// Polls `done` for up to 10 s; the checkpointer's thread may be slow to get a
// core on a loaded machine, never that slow.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(WALCheckpointer, RunsOnceTheLogIsDueAndCallsTheStoresPart) {
  const TempDir dir;
  const std::string path = dir.file("c.db");
  {
    auto made = sqlite::Connection::open(path);
    ASSERT_TRUE(made && made->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"));
  }
  std::atomic<int> finished = 0;
  auto checkpointer = WALCheckpointer::start(path, [&finished] { ++finished; });
  ASSERT_TRUE(checkpointer) << checkpointer.error().message;

  (*checkpointer)->walCommitted(WALCheckpointer::kDueFrames - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ((*checkpointer)->completed(), 0) << "a log below the threshold is left alone";

  (*checkpointer)->walCommitted(WALCheckpointer::kDueFrames);
  ASSERT_TRUE(eventually([&] { return (*checkpointer)->completed() == 1; }));
  EXPECT_EQ(finished, 1);

  // Due again after the pause: one more pass.
  (*checkpointer)->walCommitted(WALCheckpointer::kDueFrames * 3);
  ASSERT_TRUE(eventually([&] { return (*checkpointer)->completed() == 2; }));
  EXPECT_EQ(finished, 2);
}

// The bulk of the copy runs on the checkpointer's own connection, outside the
// store's lock, so the store's part finds next to nothing left to copy.
TEST(WALCheckpointer, CopiesTheLogOnItsOwnConnectionBeforeTheStoresPart) {
  const TempDir dir;
  const std::string path = dir.file("c.db");
  auto writer = sqlite::Connection::open(path);
  ASSERT_TRUE(writer && writer->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x)"));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (randomblob(3000))"));

  auto checkpointer = WALCheckpointer::start(path, [] {});
  ASSERT_TRUE(checkpointer) << checkpointer.error().message;
  (*checkpointer)->walCommitted(WALCheckpointer::kDueFrames);
  ASSERT_TRUE(eventually([&] { return (*checkpointer)->completed() == 1; }));
  EXPECT_GE((*checkpointer)->copiedFrames(), 40) << "the log's 40 commits, copied beside the writer";
}

// 1,000 commits of 64 KiB each would leave a log of over 64 MiB if nothing
// started it over; with the checkpoints it stays at a fraction of that (it
// grows by what is committed while a copy runs beside the writes and during
// the pause after it). The writer is paced, at most one commit a
// millisecond, as a steady stream of publishes is: unpaced, a fast disk
// commits so much within one pause that the bound would measure the machine.
TEST(WALCheckpointer, KeepsTheStoresLogShortAndLosesNothing) {
  const TempDir dir;
  const std::string path = dir.file("rovelog.db");
  constexpr int kCommits = 1000;
  const std::string payload(64 * 1024, 'p');
  {
    auto store = OpenStore(path);
    ASSERT_TRUE(store) << store.error().message;
    for (int i = 0; i < kCommits; ++i) {
      auto id = (*store)->SaveRaw("356307042441013/data", "356307042441013", payload);
      ASSERT_TRUE(id) << id.error().message;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(walBytes(path), 32 * kMiB);
    ASSERT_TRUE((*store)->Close());
  }
  Peer peer(path);
  EXPECT_EQ(peer.query("SELECT count(*), sum(length(payload)) FROM raw_messages"),
            (Peer::Rows{{std::to_string(kCommits), std::to_string(kCommits * payload.size())}}));
  EXPECT_EQ(peer.query("PRAGMA integrity_check"), (Peer::Rows{{"ok"}}));
}

}  // namespace
}  // namespace rovelog
