// Commands to trackers on both kinds of database, through the Store
// interface, checked with SQL over a connection of its own.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_backend_fixture.hpp"

namespace rovelog {
namespace {

using testing::Backend;
using testing::nameOf;
using testing::readOf;

// Two devices, so a test can show that the answers and bounds of one leave the commands of the
// other alone.
constexpr const char* kA = "356307042441013";
constexpr const char* kB = "490154203237518";

class StoreCommandsTest : public testing::StoreBackendTest {
 protected:
  // Adds a command that has to be accepted and returns its id. The result has two layers: the
  // outer one carries a database error, the inner one is empty when a bound refuses the command.
  // gtest's ASSERT macros need a function returning void, so these are EXPECTs, and after a
  // failure the test goes on with id 0.
  std::int64_t add(const char* imei, const char* text, std::int64_t createdMs = 1000, std::int64_t perDevice = 20,
                   std::int64_t total = 100) {
    auto id = store_->AddCommand(NewCommand{.imei = imei,
                                            .text = text,
                                            .who = "cli:root",
                                            .createdMs = createdMs,
                                            .maxWaitingPerDevice = perDevice,
                                            .maxWaitingTotal = total});
    EXPECT_TRUE(id) << id.error().message;
    EXPECT_TRUE(id && *id) << "refused";
    return id && *id ? **id : 0;
  }
  // One state for each row in id order, so the position in the list tells which command a state
  // belongs to.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& row : query("SELECT state FROM commands ORDER BY id")) out.push_back(row[0]);
    return out;
  }
};

TEST_P(StoreCommandsTest, ACommandGoesThroughItsStates) {
  // Quotes and a backslash in the text show that it comes back unchanged, without escapes added or
  // taken away.
  const auto id = add(kA, R"(setparam 2004:"x\y")", 1000);
  auto stored = readOf(store_->CommandByID(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (StoredCommand{.id = id, .imei = kA, .text = R"(setparam 2004:"x\y")", .who = "cli:root",
                                    .createdMs = 1000, .state = "wartend"}));
  // Each step gets a time of its own, so the row read below shows which call wrote which column.
  // The repeated calls use 2001 and 3001, which must not turn up there.
  EXPECT_EQ(readOf(store_->ClaimCommand(id, 2000)), true);
  EXPECT_EQ(readOf(store_->ClaimCommand(id, 2001)), false);  // once: a second server must not publish it again
  EXPECT_EQ(readOf(store_->MarkCommandDelivered(id, 3000)), true);
  EXPECT_EQ(readOf(store_->MarkCommandDelivered(id, 3001)), false);
  // The caller names just the device; the store picks the command and returns its id. 77 is the
  // raw message the answer came in and ends up in answer_raw_id.
  EXPECT_EQ(readOf(store_->AnswerCommand(kA, "FW:03.28 \"ok\"", 77, 4000)), std::optional<std::int64_t>(id));
  EXPECT_EQ(query("SELECT published, delivered, answered, answer, answer_raw_id, state FROM commands"),
            (Rows{{"2000", "3000", "4000", "FW:03.28 \"ok\"", "77", "beantwortet"}}));
  // No command waits for an answer any more.
  EXPECT_EQ(readOf(store_->AnswerCommand(kA, "noch eine", 78, 5000)), std::nullopt);
  EXPECT_EQ(readOf(store_->MarkCommandDelivered(id, 6000)), false);  // an answered command stays answered
}

TEST_P(StoreCommandsTest, AnswersGoToTheOldestUnansweredCommandOfTheirDevice) {
  const auto first = add(kA, "getver");
  const auto other = add(kB, "getver");
  const auto second = add(kA, "getgps");
  const auto waiting = add(kA, "getio");  // never published: no answer is its
  // All four commands were created at 1000 and these three are published at 2000, so no time tells
  // first from second. What is left to decide is the order of adding.
  for (auto id : {first, other, second}) ASSERT_EQ(readOf(store_->ClaimCommand(id, 2000)), true);
  // The answer may come before the PUBACK is recorded: published is enough.
  ASSERT_EQ(readOf(store_->MarkCommandDelivered(second, 2500)), true);
  EXPECT_EQ(readOf(store_->AnswerCommand(kA, "eins", 1, 3000)), std::optional<std::int64_t>(first));
  EXPECT_EQ(readOf(store_->AnswerCommand(kA, "zwei", 2, 3100)), std::optional<std::int64_t>(second));
  // Two commands are still unanswered, but one belongs to kB and the other is unpublished.
  EXPECT_EQ(readOf(store_->AnswerCommand(kA, "drei", 3, 3200)), std::nullopt);
  // first had no delivery time, so its answer at 3000 filled that in too, while second keeps its
  // own 2500.
  EXPECT_EQ(query("SELECT id, delivered, answer, state FROM commands ORDER BY id"),
            (Rows{{std::to_string(first), "3000", "eins", "beantwortet"},
                  {std::to_string(other), "NULL", "NULL", "gesendet"},
                  {std::to_string(second), "2500", "zwei", "beantwortet"},
                  {std::to_string(waiting), "NULL", "NULL", "wartend"}}));
}

TEST_P(StoreCommandsTest, WaitingCommandsAreBoundedReadInOrderAndExpire) {
  const auto a1 = add(kA, "a1", 1000, 2, 4);
  const auto b1 = add(kB, "b1", 2000, 2, 4);
  const auto a2 = add(kA, "a2", 3000, 2, 4);
  // True when the call succeeded and the inner value is empty, so a database error does not pass
  // for a refusal.
  const auto refused = [&](const char* imei) {
    auto id = store_->AddCommand(NewCommand{.imei = imei, .text = "x", .who = "anna", .createdMs = 4000,
                                            .maxWaitingPerDevice = 2, .maxWaitingTotal = 4});
    return id && !*id;
  };
  // Three commands wait now, below the total of 4, so it is kA's own bound of 2 that refuses.
  // After b2 four wait, and a device with none of its own is refused as well.
  EXPECT_TRUE(refused(kA));  // the device's bound
  const auto b2 = add(kB, "b2", 4000, 2, 4);
  EXPECT_TRUE(refused("864636060000003"));  // the bound of all devices
  EXPECT_EQ(states(), (std::vector<std::string>(4, "wartend")));

  std::vector<std::int64_t> ids;
  for (const auto& c : readOf(store_->WaitingCommands(kA, -1))) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a1, a2}));
  ids.clear();
  // An empty IMEI reads across devices, oldest first, and the limit of 3 cuts off b2.
  for (const auto& c : readOf(store_->WaitingCommands("", 3))) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a1, b1, a2}));
  ids.clear();
  for (const auto& c : readOf(store_->Commands(kB, -1))) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{b2, b1}));  // newest first

  ASSERT_EQ(readOf(store_->ClaimCommand(b1, 5000)), true);
  // The cut-off is exclusive: a1 from 1000 lies before 3000, while a2 was created at exactly 3000
  // and stays.
  EXPECT_EQ(readOf(store_->ExpireCommands(3000)), 1);  // a1 only: b1 is published, a2 not old enough
  EXPECT_EQ(states(), (std::vector<std::string>{"abgelaufen", "gesendet", "wartend", "wartend"}));
  EXPECT_EQ(readOf(store_->ClaimCommand(a1, 6000)), false);  // an expired command is never published
  // Freed places take new commands.
  add(kA, "a3", 7000, 2, 4);
}

TEST_P(StoreCommandsTest, OfServersClaimingAtOnceOneWinsEachCommand) {
  std::vector<std::int64_t> ids;
  // Twenty is exactly the default bound per device in add; one more would be refused.
  for (int i = 0; i < 20; ++i) ids.push_back(add(kA, "getver"));
  std::atomic<int> claimed{0};
  std::vector<std::thread> servers;
  for (int s = 0; s < 4; ++s)
    servers.emplace_back([&] {
      // The threads take the ids in the same order, so they compete for the same rows. A command
      // won twice would lift the sum above 20.
      for (auto id : ids)
        if (auto won = store_->ClaimCommand(id, 2000); won && *won) ++claimed;
    });
  for (auto& t : servers) t.join();
  EXPECT_EQ(claimed.load(), 20);
  EXPECT_EQ(query("SELECT count(*) FROM commands WHERE state = 'gesendet'"), (Rows{{"20"}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreCommandsTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         nameOf);

}  // namespace
}  // namespace rovelog
