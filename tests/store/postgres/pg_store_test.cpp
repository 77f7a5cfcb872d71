// What only the PostgreSQL store has: a server that goes away and comes back,
// connections that several callers use at once.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/pg_server.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using namespace std::chrono_literals;

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::PgServer::shared(&why);
    if (!server_) GTEST_SKIP() << why;
    database_ = server_->freshDatabase();
  }
  testing::PgServer* server_ = nullptr;
  std::string database_;
};

// While the server is away every call fails with its error (so a publish is
// not acknowledged); once it is back the store connects anew by itself, and
// no call fails for a connection that went stale meanwhile.
TEST_F(PgStoreTest, CallsFailWhileTheServerIsAwayAndWorkAgainOnceItIsBack) {
  constexpr int kPool = 4;
  auto store = OpenStore(database_, kPool);
  ASSERT_TRUE(store) << store.error().message;
  // Read sessions hold their connection while they live: four at once make
  // their pool open all four of its connections.
  const auto holdEveryConnection = [&store] {
    std::vector<ReadSession> sessions;
    for (int i = 0; i < kPool; ++i) {
      auto session = (*store)->OpenReadSession();
      EXPECT_TRUE(session) << i << ": " << session.error().message;
      if (session) sessions.push_back(std::move(*session));
    }
    for (auto& session : sessions) EXPECT_EQ(session.knowsDevice("1"), false);
  };
  holdEveryConnection();

  server_->stop();
  const auto saved = (*store)->SaveRaw("t", "1", "away");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().domain, "postgresql");
  EXPECT_FALSE((*store)->SaveRecord(1, "1", Record{}));
  EXPECT_FALSE((*store)->Ping(std::chrono::steady_clock::now() + 2s));

  server_->start();
  // Every connection, those idle while the server was away among them, works.
  holdEveryConnection();
  EXPECT_TRUE((*store)->SaveRaw("t", "1", "back"));
  EXPECT_TRUE((*store)->Ping(std::chrono::steady_clock::now() + 2s));
  EXPECT_EQ((*store)->CountMessages(""), 1);
}

// Read sessions (exports streaming to slow clients) never take the
// connections the writes need, however many of them are open.
TEST_F(PgStoreTest, ReadSessionsLeaveTheWritesTheirConnections) {
  constexpr int kPool = 2;
  auto store = OpenStore(database_, kPool);
  ASSERT_TRUE(store) << store.error().message;
  std::vector<ReadSession> sessions;
  for (int i = 0; i < kPool; ++i) {
    auto session = (*store)->OpenReadSession();
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_EQ(session->knowsDevice("1"), false);
    sessions.push_back(std::move(*session));
  }
  auto saved = std::async(std::launch::async, [&store] { return (*store)->SaveRaw("t", "1", "x"); });
  // A generous bound: it only tells a write that waits for a session's end from one that does not.
  const auto status = saved.wait_for(30s);
  sessions.clear();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(saved.get(), 1);
}

// Health gives up at its deadline on a server that takes the query and
// answers nothing, and answers again once the server does.
TEST_F(PgStoreTest, PingGivesUpOnAServerThatDoesNotAnswer) {
  auto store = testing::openOrFail(database_);
  ASSERT_TRUE(store->Ping(std::chrono::steady_clock::now() + 5s));
  server_->pause();
  const auto silent = store->Ping(std::chrono::steady_clock::now() + 300ms);
  server_->resume();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "keine Antwort der Datenbank in der Frist");
  const auto again = store->Ping(std::chrono::steady_clock::now() + 30s);
  EXPECT_TRUE(again) << again.error().message;
  EXPECT_TRUE(store->SaveRaw("t", "1", "after"));
}

TEST_F(PgStoreTest, OpenFailsWithTheServersMessage) {
  auto store = OpenStore("postgresql://rovelog@127.0.0.1:" + std::to_string(server_->port()) + "/no_such_db");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().domain, "postgresql");
  EXPECT_NE(store.error().message.find("no_such_db"), std::string::npos) << store.error().message;
}

// A read session of a command opens its own connection and reads one snapshot.
TEST_F(PgStoreTest, ReadSessionOfACommandSeesOneSnapshot) {
  auto store = testing::openOrFail(database_);
  Record r;
  r.TS = 1;
  ASSERT_TRUE(store->SaveRecord(1, "a", r));
  auto session = ReadSession::open(database_);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->hasRecords({"a", 0, 10}), true);
  r.TS = 2;
  ASSERT_TRUE(store->SaveRecord(1, "b", r));
  EXPECT_EQ(session->knowsDevice("b"), false);  // written after the session's first read
  EXPECT_EQ(ReadSession::open(database_)->knowsDevice("b"), true);
}

}  // namespace
}  // namespace rovelog
