// Group commit on the SQLite store: several publishes' writes in one
// transaction (BeginGroup ... CommitGroup), each write in a savepoint of its
// own. Judged over connections of their own (Peer, the sqlite3 shell): the
// rows are those the same writes leave without a group, a write that fails
// leaves nothing and takes nothing else with it, other threads wait for the
// group and see it whole, and a commit that fails (a full disk, in a child
// with a file size limit) or a transaction that cannot begin (another
// process holds the file's write lock) keeps nothing of the group.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using namespace std::chrono_literals;
using testing::ChildOutcome;
using testing::outcomeOf;
using testing::Peer;
using testing::TempDir;
using testing::openOrFail;
using testing::shellAnswer;
using Rows = Peer::Rows;

Record recordAt(std::int64_t ts, int ioValues) {
  Record r;
  r.TS = ts;
  r.Lat = 52.5;
  r.Lon = 13.4;
  r.Speed = static_cast<double>(ts % 100);
  for (int k = 0; k < ioValues; ++k) r.IO[std::to_string(200 + k + ts % 7)] = std::to_string(ts * 10 + k);
  return r;
}

// What a run of publishes leaves in a database, without the reception times.
Rows contentOf(Peer& peer) {
  Rows all;
  for (const char* sql :
       {"SELECT 'raw', id, topic, imei, hex(payload), parsed FROM raw_messages ORDER BY id",
        "SELECT 'record', id, raw_id, imei, ts, lat, lon, speed FROM records ORDER BY id",
        "SELECT 'io', record_id, io_key, value FROM record_io ORDER BY record_id, io_key",
        "SELECT 'event', id, imei, record_id, ts, type, details, "
        "created_at = (SELECT received_at FROM records WHERE id = record_id) FROM events ORDER BY id",
        "SELECT 'keys', imei, io_key FROM device_io_keys ORDER BY imei, io_key",
        "SELECT 'covered', covered_through FROM io_key_catalog"}) {
    const Rows rows = peer.query(sql);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

// Publishes of three devices, each with its raw row, two records (the
// second with an event) and the mark; 150 of them reach the point where the
// IO key catalog writes how far it is complete.
void writePublishes(Store& store, int from, int to) {
  for (int p = from; p < to; ++p) {
    const std::string imei = "35" + std::to_string(p % 3);
    const auto raw = store.SaveRaw(imei + "/data", imei, "payload-" + std::to_string(p));
    ASSERT_TRUE(raw) << raw.error().message;
    ASSERT_TRUE(store.SaveRecord(*raw, imei, recordAt(100 * p + 1, 2 + p % 5)));
    const NewEvent event{100 * p + 2, "ignition_on", R"({"p":)" + std::to_string(p) + "}"};
    ASSERT_TRUE(store.SaveRecord(*raw, imei, recordAt(100 * p + 2, 3), std::span<const NewEvent>(&event, 1)));
    ASSERT_TRUE(store.MarkParsed(*raw));
  }
}

TEST(SQLiteGroupCommit, LeavesTheRowsTheSameWritesLeaveWithoutIt) {
  TempDir dir;
  const std::string plainPath = dir.file("plain.db"), groupedPath = dir.file("grouped.db");
  auto plain = openOrFail(plainPath);
  auto grouped = openOrFail(groupedPath);
  ASSERT_TRUE(grouped->GroupsWrites());
  writePublishes(*plain, 0, 150);
  for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 40}, std::pair{40, 150}}) {
    ASSERT_TRUE(grouped->BeginGroup());
    writePublishes(*grouped, from, to);
    ASSERT_TRUE(grouped->CommitGroup());
  }
  Peer plainPeer(plainPath), groupedPeer(groupedPath);
  const Rows expected = contentOf(plainPeer);
  ASSERT_EQ(plainPeer.value("SELECT count(*) FROM records"), "300");
  ASSERT_EQ(plainPeer.value("SELECT covered_through FROM io_key_catalog"), "256");
  EXPECT_EQ(contentOf(groupedPeer), expected);
  // Each row's reception time is its own, taken as it was written.
  EXPECT_EQ(groupedPeer.value("SELECT count(*) FROM records a JOIN records b ON b.id = a.id + 1 "
                              "WHERE b.received_at < a.received_at"),
            "0");
}

// A command's answer arrives as a publish; taken while that publish is
// written in a group, it is part of the group's transaction: kept with its
// commit, gone with its rollback, and no transaction of its own that the
// open one would refuse.
TEST(SQLiteGroupCommit, ACommandsAnswerInsideAGroupGoesWithTheGroup) {
  TempDir dir;
  const std::string path = dir.file("commands.db");
  auto store = openOrFail(path);
  const NewCommand command{.imei = "351", .text = "getver", .who = "cli:root", .createdMs = 1000,
                           .maxWaitingPerDevice = 20, .maxWaitingTotal = 100};
  for (int i = 0; i < 2; ++i) {
    const auto id = store->AddCommand(command);
    ASSERT_TRUE(id && id->has_value());
    ASSERT_TRUE(store->ClaimCommand(**id, 2000).value_or(false));
  }

  ASSERT_TRUE(store->BeginGroup());
  const auto raw = store->SaveRaw("351/data", "351", R"({"RSP":"Ver:03.28"})");
  ASSERT_TRUE(raw) << raw.error().message;
  const auto answered = store->AnswerCommand("351", "Ver:03.28", *raw, 3000);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(*answered, std::optional<std::int64_t>(1));
  ASSERT_TRUE(store->CommitGroup());

  Peer peer(path);
  EXPECT_EQ(peer.query("SELECT id, state, answer, answer_raw_id FROM commands ORDER BY id"),
            (Rows{{"1", "beantwortet", "Ver:03.28", std::to_string(*raw)}, {"2", "gesendet", "NULL", "NULL"}}));

  // A group that cannot commit takes the answer with it: the command waits
  // for the answer the tracker sends again.
  ASSERT_TRUE(store->BeginGroup());
  const auto again = store->SaveRaw("351/data", "351", R"({"RSP":"Ver:03.28"})");
  ASSERT_TRUE(again);
  ASSERT_TRUE(store->AnswerCommand("351", "Ver:03.28", *again, 4000).value_or(std::nullopt).has_value());
  ASSERT_TRUE(store->Close().has_value());  // the group never commits
  Peer after(path);
  EXPECT_EQ(after.value("SELECT state FROM commands WHERE id = 2"), "gesendet");
}

TEST(SQLiteGroupCommit, AWriteThatFailsInsideLeavesNothingAndTakesNothingElse) {
  TempDir dir;
  const std::string path = dir.file("rovelog.db");
  auto store = openOrFail(path);
  Peer peer(path);
  peer.exec("CREATE TRIGGER refuse_raw BEFORE INSERT ON raw_messages WHEN NEW.topic = 'gift' "
            "BEGIN SELECT RAISE(ABORT, 'roh nein'); END;"
            "CREATE TRIGGER refuse_record BEFORE INSERT ON records WHEN NEW.ts = 13 "
            "BEGIN SELECT RAISE(ABORT, 'satz nein'); END;"
            "CREATE TRIGGER refuse_io AFTER INSERT ON record_io WHEN NEW.value = 'halb' "
            "BEGIN SELECT RAISE(ABORT, 'io nein'); END;"
            "CREATE TRIGGER refuse_event BEFORE INSERT ON events WHEN NEW.type = 'schlecht' "
            "BEGIN SELECT RAISE(ABORT, 'ereignis nein'); END;");
  ASSERT_TRUE(store->BeginGroup());
  const auto first = store->SaveRaw("1/data", "1", "erste");
  ASSERT_TRUE(first);
  EXPECT_EQ(outcomeOf(store->SaveRaw("gift", "", "gift")), "19 roh nein");
  EXPECT_EQ(outcomeOf(store->SaveRecord(*first, "1", recordAt(13, 4))), "19 satz nein");
  Record halfIO = recordAt(15, 2);
  halfIO.IO["299"] = "halb";  // fails after IO rows of the record were written
  EXPECT_EQ(outcomeOf(store->SaveRecord(*first, "1", halfIO)), "19 io nein");
  const NewEvent bad{14, "schlecht", "{}"};
  EXPECT_EQ(outcomeOf(store->SaveRecord(*first, "1", recordAt(16, 2), std::span<const NewEvent>(&bad, 1))),
            "19 ereignis nein");
  const auto kept = store->SaveRecord(*first, "1", recordAt(14, 2));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(store->MarkParsed(*first));
  const auto second = store->SaveRaw("2/data", "2", "zweite");
  ASSERT_TRUE(second);
  // The group's own reads see what it wrote; another connection sees nothing yet.
  EXPECT_EQ(store->CountMessages("").value_or(-1), 2);
  EXPECT_EQ(peer.value("SELECT count(*) FROM raw_messages"), "0");
  ASSERT_TRUE(store->CommitGroup());

  EXPECT_EQ(peer.query("SELECT id, payload, parsed FROM raw_messages ORDER BY id"),
            (Rows{{std::to_string(*first), "erste", "1"}, {std::to_string(*second), "zweite", "0"}}));
  EXPECT_EQ(peer.query("SELECT id, ts FROM records"), (Rows{{std::to_string(*kept), "14"}}));
  EXPECT_EQ(peer.value("SELECT count(*) FROM record_io WHERE record_id <> " + std::to_string(*kept)), "0");
  EXPECT_EQ(peer.value("SELECT count(*) FROM events"), "0");
  // After the group the store writes on its own again.
  EXPECT_EQ(outcomeOf(store->SaveRecord(*second, "2", recordAt(20, 1))), "ok");
  EXPECT_EQ(peer.value("SELECT count(*) FROM records"), "2");
}

TEST(SQLiteGroupCommit, OtherThreadsWaitForTheGroupAndSeeItWhole) {
  TempDir dir;
  const std::string path = dir.file("rovelog.db");
  auto store = openOrFail(path);
  ASSERT_TRUE(store->BeginGroup());
  ASSERT_TRUE(store->SaveRaw("1/data", "1", "a"));
  auto count = std::async(std::launch::async, [&] { return store->CountMessages("").value_or(-1); });
  auto write = std::async(std::launch::async, [&] { return outcomeOf(store->SaveRaw("2/data", "2", "c")); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (store->waitingReads() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(store->waitingReads(), 1);
  ASSERT_TRUE(store->SaveRaw("1/data", "1", "b"));
  EXPECT_EQ(count.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(store->CommitGroup());
  EXPECT_EQ(count.get(), 2);  // the read waiting went before the write waiting
  EXPECT_EQ(write.get(), "ok");
  Peer peer(path);
  EXPECT_EQ(peer.query("SELECT payload FROM raw_messages ORDER BY id"), (Rows{{"a"}, {"b"}, {"c"}}));
  EXPECT_FALSE(store->CommitGroup());  // none open
}

// The disk full at the commit: a payload larger than the files, so that the
// transaction cannot reach the file below the limit however SQLite places
// it. Nothing of the group stays, and with room again the next group and a
// write of its own are stored.
TEST(SQLiteGroupCommit, ACommitThatFailsKeepsNothingOfTheGroup) {
  TempDir dir;
  const std::string path = dir.file("rovelog.db");
  const ChildOutcome child = testing::runInChild([&](std::map<std::string, std::string>& report) {
    signal(SIGXFSZ, SIG_IGN);
    auto store = openOrFail(path);
    if (!store->SaveRaw("1/data", "1", "kept")) throw std::runtime_error("SaveRaw failed before the disk was full");
    rlimit unlimited{};
    if (getrlimit(RLIMIT_FSIZE, &unlimited) != 0) throw std::runtime_error("getrlimit failed");
    std::uintmax_t largest = 0;
    for (const char* suffix : {"", "-wal", "-shm"})
      if (std::filesystem::exists(path + suffix))
        largest = std::max(largest, std::filesystem::file_size(path + suffix));
    rlimit full = unlimited;
    full.rlim_cur = largest + 1000;
    if (setrlimit(RLIMIT_FSIZE, &full) != 0) throw std::runtime_error("setrlimit failed");
    report["full.begin"] = outcomeOf(store->BeginGroup());
    const auto lost = store->SaveRaw("1/data", "1", std::string(largest + 200'000, 'x'));
    report["full.raw"] = lost ? "ok" : "failed";
    if (lost) static_cast<void>(store->SaveRecord(*lost, "1", recordAt(1, 3)));
    const auto commit = store->CommitGroup();
    report["full.commit"] = commit ? "ok" : "failed";
    report["full.commit.domain"] = commit ? "" : commit.error().domain;

    if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) throw std::runtime_error("setrlimit failed");
    report["after.begin"] = outcomeOf(store->BeginGroup());
    const auto after = store->SaveRaw("1/data", "1", "after");
    report["after.raw"] = outcomeOf(after);
    if (after) report["after.record"] = outcomeOf(store->SaveRecord(*after, "1", recordAt(2, 3)));
    report["after.commit"] = outcomeOf(store->CommitGroup());
    report["plain.raw"] = outcomeOf(store->SaveRaw("1/data", "1", "plain"));
  });
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.exitStatus, 0);
  const std::map<std::string, std::string> expected = {
      {"full.begin", "ok"},    {"full.commit", "failed"}, {"full.commit.domain", "sqlite"},
      {"after.begin", "ok"},   {"after.raw", "ok"},       {"after.record", "ok"},
      {"after.commit", "ok"},  {"plain.raw", "ok"},
  };
  auto report = child.report;
  report.erase("full.raw");  // whether the insert or only the commit met the limit is SQLite's choice
  EXPECT_EQ(report, expected);
  EXPECT_EQ(shellAnswer(path, "PRAGMA integrity_check"), "ok\n");
  Peer peer(path);
  EXPECT_EQ(peer.query("SELECT payload FROM raw_messages ORDER BY id"), (Rows{{"kept"}, {"after"}, {"plain"}}));
  EXPECT_EQ(peer.query("SELECT ts FROM records"), (Rows{{"2"}}));
}

// Another process holds the file's write lock past the busy timeout: the
// group does not begin (and holds nothing), and once the lock is gone the
// next one does.
TEST(SQLiteGroupCommit, AGroupThatCannotBeginHoldsNothing) {
  TempDir dir;
  const std::string path = dir.file("rovelog.db");
  auto store = openOrFail(path);
  Peer other(path);
  other.exec("BEGIN IMMEDIATE");
  const auto begun = store->BeginGroup();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message, "database is locked");
  EXPECT_EQ(store->CountMessages("").value_or(-1), 0);  // the store is not held
  other.exec("COMMIT");
  ASSERT_TRUE(store->BeginGroup());
  ASSERT_TRUE(store->SaveRaw("1/data", "1", "x"));
  ASSERT_TRUE(store->CommitGroup());
  EXPECT_EQ(other.value("SELECT count(*) FROM raw_messages"), "1");
}

}  // namespace
}  // namespace rovelog
