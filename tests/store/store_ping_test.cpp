// The store's health query: answered while the store works, refused when it
// is closed, and given up at its deadline while a write of the store waits
// for a lock another process holds on the file.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::TempDir;
using testing::openOrFail;

auto within(std::chrono::milliseconds bound) { return std::chrono::steady_clock::now() + bound; }

TEST(StorePing, AnswersWhileOpenAndFailsOnceClosed) {
  TempDir dir;
  auto store = openOrFail(dir.file("ping.db"));
  EXPECT_TRUE(store->Ping(within(1000ms)).has_value());
  ASSERT_TRUE(store->Close().has_value());
  const auto closed = store->Ping(within(1000ms));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "Datenbank ist geschlossen");
}

TEST(StorePing, GivesUpWhileAWriteWaitsForAnotherProcessAndAnswersAfterwards) {
  TempDir dir;
  const std::string path = dir.file("ping.db");
  auto store = openOrFail(path);
  Peer other(path);
  other.exec("BEGIN IMMEDIATE");
  // Waits inside SQLite for the other connection's write lock, holding the
  // store's connection all the while (up to the 5 s busy timeout).
  auto write = std::async(std::launch::async, [&] { return store->SaveRaw("t", "t", "x"); });
  // Pings answer at once until the write has taken the store; then one gives
  // up. The write waits up to 5 s, so pinging stops well before that.
  bool gaveUp = false;
  for (const auto until = within(3000ms); !gaveUp && std::chrono::steady_clock::now() < until;) {
    const auto answer = store->Ping(within(100ms));
    gaveUp = !answer && answer.error().message == "Datenbank ist belegt";
  }
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout) << "the write ended before the ping gave up";
  other.exec("COMMIT");
  EXPECT_TRUE(write.get().has_value());
  const auto answer = store->Ping(within(1000ms));
  EXPECT_TRUE(answer.has_value()) << answer.error().message;
}

}  // namespace
}  // namespace rovelog
