// The store shared by many threads, and beside a second connection on the file.
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using testing::Peer;
using testing::TempDir;
using testing::openOrFail;

constexpr int kWriters = 8;
constexpr int kReaders = 3;
constexpr int kPublishesPerWriter = 40;
constexpr int kRecordsPerPublish = 2;
constexpr int kIOPerRecord = 3;
constexpr int kRejectEvery = 5;  // every fifth record fails inside its transaction

Record recordOf(int writer, int n) {
  Record r;
  r.TS = writer * 1'000'000 + n;
  r.Lat = 50.0 + writer;
  r.Lon = 8.0 + n;
  r.Speed = n;
  r.IO = {{"16", std::to_string(n)}, {"21", "4"}, {n % kRejectEvery == 0 ? "bad" : "66", "12000"}};
  return r;
}

// Writers store publishes while readers read pages and records. Some record
// transactions fail on purpose (a trigger rejects one IO key): had any other
// caller's statement run inside such a transaction, its rollback would take
// that statement's rows along and the counts below would not add up.
TEST(StoreConcurrency, ManyWritersAndReadersShareOneStore) {
  TempDir dir;
  const std::string path = dir.file("rovelog.db");
  auto store = openOrFail(path);
  Peer(path).exec("CREATE TRIGGER reject_io BEFORE INSERT ON record_io WHEN NEW.io_key = 'bad' "
                  "BEGIN SELECT RAISE(ABORT, 'io rejected'); END");

  std::atomic<int> failures{0};
  std::atomic<int> rejected{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string imei = "35000000000000" + std::to_string(w);
      for (int p = 0; p < kPublishesPerWriter; ++p) {
        auto id = store->SaveRaw(imei + "/data", imei, "{\"n\":" + std::to_string(p) + "}");
        if (!id) {
          ++failures;
          continue;
        }
        for (int r = 0; r < kRecordsPerPublish; ++r) {
          const int n = p * kRecordsPerPublish + r;
          auto saved = store->SaveRecord(*id, imei, recordOf(w, n));
          if (!saved) {
            if (saved.error().message == "io rejected") ++rejected;
            else ++failures;
          }
        }
        if (!store->MarkParsed(*id)) ++failures;
      }
    });
  }
  std::atomic<int> tornRecords{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        if (!store->CountMessages("") || !store->RecentMessages("", 50, 0) || !store->KnownIMEIs()) ++failures;
        auto records = store->RecentRecords(50);
        if (!records) {
          ++failures;
          continue;
        }
        for (const DumpRow& row : *records)
          if (row.IO.size() != kIOPerRecord) ++tornRecords;
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(tornRecords, 0);
  const int publishes = kWriters * kPublishesPerWriter;
  const int records = publishes * kRecordsPerPublish;
  EXPECT_EQ(rejected, records / kRejectEvery);
  Peer peer(path);
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM raw_messages"), std::to_string(publishes));
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM raw_messages WHERE parsed = 1"), std::to_string(publishes));
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM records"), std::to_string(records - rejected));
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM record_io"), std::to_string((records - rejected) * kIOPerRecord));
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM records r WHERE imei <> (SELECT imei FROM raw_messages WHERE id = r.raw_id)"),
            "0");
  EXPECT_EQ(store->KnownIMEIs()->size(), static_cast<std::size_t>(kWriters));
}

// Another process holding the write lock past the busy timeout: the store's
// writes fail with SQLite's busy error and leave nothing behind; reads go on
// thanks to the write-ahead log, and once the lock is gone writing works again.
TEST(StoreConcurrency, WriteLockOfAnotherConnectionPastTheBusyTimeout) {
  TempDir dir;
  const std::string path = dir.file("rovelog.db");
  auto store = openOrFail(path);
  ASSERT_TRUE(store->SaveRaw("1/a", "1", "committed"));

  Peer holder(path);
  holder.exec("BEGIN IMMEDIATE; INSERT INTO raw_messages (received_at, topic, imei, payload) "
              "VALUES ('x', 'uncommitted', '2', x'00')");

  auto raw = store->SaveRaw("1/b", "1", "late");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message, "database is locked");
  EXPECT_EQ(raw.error().domain, "sqlite");
  EXPECT_EQ(raw.error().code, SQLITE_BUSY);

  Record record;
  record.IO = {{"1", "1"}};
  auto saved = store->SaveRecord(1, "1", record);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is("sqlite", SQLITE_BUSY)) << saved.error().message;

  // Readers see what was committed, not the other connection's open write.
  EXPECT_EQ(store->CountMessages(""), 1);
  auto page = store->RecentMessages("", 10, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Payload, "committed");

  holder.exec("ROLLBACK");
  ASSERT_TRUE(store->SaveRecord(1, "1", record));
  ASSERT_TRUE(store->SaveRaw("1/c", "1", "after"));
  Peer peer(path);
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM raw_messages"), "2");
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM records"), "1");
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM record_io"), "1");
}

// Two stores on one file, as serve and dump are: each sees what the other committed.
TEST(StoreConcurrency, SecondStoreOnTheSameFileSeesCommittedRows) {
  TempDir dir;
  const std::string path = dir.file("rovelog.db");
  auto writer = openOrFail(path);
  auto reader = openOrFail(path);
  const auto id = writer->SaveRaw("7/a", "7", "{}");
  ASSERT_TRUE(id);
  Record record;
  record.TS = 42;
  record.IO = {{"1", "x"}};
  ASSERT_TRUE(writer->SaveRecord(*id, "7", record));
  auto rows = reader->RecentRecords(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].TS, 42);
  EXPECT_EQ((*rows)[0].IO.at("1"), "x");
}

}  // namespace
}  // namespace rovelog
