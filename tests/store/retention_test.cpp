// Retention: batches of old raw messages deleted with their records and IO
// values, the pass over all of them, and the housekeeping thread of serve;
// checked with SQL over a connection of its own.
#include "store/retention.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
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
using namespace std::chrono_literals;

// Throws because a function with a return value can't use gtest's fatal ASSERT macros; the
// exception fails the running test instead of letting an empty result be dereferenced.
UtcTime at(std::string_view text) {
  const auto t = parseRfc3339(text);
  if (!t) throw std::runtime_error("bad time in test: " + std::string(text));
  return *t;
}

// Rows go in through peer_, not through the store, so that a test can choose received_at freely.
// The member order matters: path_ needs dir_, and store_ opens before peer_ so that the tables
// exist for the inserts. Destruction runs backwards, closing both connections before the directory
// goes.
class RetentionTest : public ::testing::Test {
 protected:
  // One raw message received at `receivedAt` with `records` records of `io` IO values each.
  void addMessage(const std::string& receivedAt, int records = 1, int io = 3) {
    peer_.exec("INSERT INTO raw_messages (received_at, topic, imei, payload, parsed) VALUES ('" + receivedAt +
               "', '1/data', '1', x'7b7d', 1)");
    // The highest id is the row just inserted as long as nobody else writes meanwhile, so messages
    // must be added before a writer thread or a task starts.
    const std::string rawID = peer_.value("SELECT max(id) FROM raw_messages");
    for (int r = 0; r < records; ++r) {
      peer_.exec("INSERT INTO records (raw_id, imei, ts, received_at) VALUES (" + rawID + ", '1', 0, '" +
                 receivedAt + "')");
      const std::string recordID = peer_.value("SELECT max(id) FROM records");
      for (int i = 0; i < io; ++i)
        peer_.exec("INSERT INTO record_io (record_id, io_key, value) VALUES (" + recordID + ", '" +
                   std::to_string(i) + "', 'v')");
    }
  }
  std::string count(const std::string& table) { return peer_.value("SELECT count(*) FROM " + table); }
  // Records without their raw message and IO values without their record.
  std::string orphans() {
    // A NULL raw_id makes NOT IN yield NULL, so a record that never had a raw message does not
    // count as an orphan. "0/0" means that neither kind was found.
    return peer_.value(
        "SELECT (SELECT count(*) FROM records WHERE raw_id NOT IN (SELECT id FROM raw_messages)) || '/' || "
        "(SELECT count(*) FROM record_io WHERE record_id NOT IN (SELECT id FROM records))");
  }

  TempDir dir_;
  std::string path_ = dir_.file("rovelog.db");
  std::shared_ptr<Store> store_ = openOrFail(path_);
  Peer peer_{path_};
};

TEST_F(RetentionTest, BatchDeletesOldMessagesWithTheirRecordsAndIOValues) {
  for (int day = 1; day <= 5; ++day) addMessage("2024-05-0" + std::to_string(day) + "T10:00:00Z", 2, 3);
  // The kept messages differ in every count: 4 messages with 1 record of 2 values leave 4 records
  // and 8 values, while the 5 old ones take 5 * 2 = 10 records and 10 * 3 = 30 values with them.
  for (int day = 1; day <= 4; ++day) addMessage("2024-06-0" + std::to_string(day) + "T10:00:00.25Z", 1, 2);

  const auto batch = store_->PruneOldest(at("2024-06-01T00:00:00Z"), 100);
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(batch->messages, 5);
  EXPECT_EQ(batch->records, 10);
  EXPECT_EQ(batch->ioValues, 30);
  EXPECT_FALSE(batch->more);
  EXPECT_GT(batch->held.count(), 0);
  // No other thread uses the store in this test, so no one can have been waiting for the batch to
  // end.
  EXPECT_FALSE(batch->waitedFor);

  EXPECT_EQ(peer_.value("SELECT group_concat(id) FROM raw_messages"), "6,7,8,9");
  EXPECT_EQ(count("records"), "4");
  EXPECT_EQ(count("record_io"), "8");
  EXPECT_EQ(orphans(), "0/0");
  EXPECT_EQ(peer_.value("PRAGMA integrity_check"), "ok");

  // Nothing old is left: a batch changes nothing.
  const auto again = store_->PruneOldest(at("2024-06-01T00:00:00Z"), 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages, 0);
  EXPECT_FALSE(again->more);
  EXPECT_EQ(count("raw_messages"), "4");
}

TEST_F(RetentionTest, BatchesAreBoundedAndSayWhetherMoreMayFollow) {
  for (int i = 0; i < 10; ++i) addMessage("2024-05-01T10:00:0" + std::to_string(i) + "Z");
  addMessage("2024-07-01T00:00:00Z");
  const UtcTime before = at("2024-06-01T00:00:00Z");
  // Each call is kept as a pair of count and `more`, so that one comparison shows the whole
  // sequence. Ten old messages with a limit of 4 give 4, 4 and 2; the short third batch already
  // says that nothing follows, and a fourth call finds nothing to delete.
  std::vector<std::pair<std::int64_t, bool>> got;
  for (int i = 0; i < 4; ++i) {
    const auto batch = store_->PruneOldest(before, 4);
    ASSERT_TRUE(batch);
    got.emplace_back(batch->messages, batch->more);
  }
  const std::vector<std::pair<std::int64_t, bool>> want = {{4, true}, {4, true}, {2, false}, {0, false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(peer_.value("SELECT received_at FROM raw_messages"), "2024-07-01T00:00:00Z");
}

// received_at with and without a fraction does not sort as text; the seconds do.
TEST_F(RetentionTest, ReceptionTimesCompareToTheSecond) {
  addMessage("2024-05-31T23:59:59.999999999Z");
  addMessage("2024-05-31T23:59:59Z");
  addMessage("2024-06-01T00:00:00Z");  // within the second that `before` falls in: stays
  addMessage("2024-06-01T00:00:00.1Z");
  addMessage("2024-06-01T00:00:01Z");
  // The limit is cut to 00:00:00, so the third message stays although it is half a second older
  // than the given time. A text comparison would also go wrong on the first two, since '.' sorts
  // before 'Z'.
  const auto batch = store_->PruneOldest(at("2024-06-01T00:00:00.5Z"), 100);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->messages, 2);
  EXPECT_EQ(peer_.value("SELECT group_concat(id) FROM raw_messages"), "3,4,5");
}

// Oldest first by id: a message stored after one that is still young waits for
// it, even when its own time (a clock set back) is older.
TEST_F(RetentionTest, TheFirstYoungMessageEndsTheRun) {
  addMessage("2024-05-01T00:00:00Z");
  addMessage("2024-07-01T00:00:00Z");
  addMessage("2024-05-02T00:00:00Z");
  const auto batch = store_->PruneOldest(at("2024-06-01T00:00:00Z"), 100);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->messages, 1);
  // `more` is false although an old message is still stored: the run ended at a young one, so
  // another call now would delete nothing.
  EXPECT_FALSE(batch->more);
  EXPECT_EQ(peer_.value("SELECT group_concat(id) FROM raw_messages"), "2,3");
}

TEST_F(RetentionTest, RecordsOfNoRawMessageStay) {
  addMessage("2024-05-01T00:00:00Z");
  // Both records have the same old received_at; only the link to a deleted message decides which
  // one goes, not the record's own age.
  peer_.exec("INSERT INTO records (raw_id, imei, ts, received_at) VALUES (NULL, '1', 0, '2024-05-01T00:00:00Z')");
  const auto batch = store_->PruneOldest(at("2024-06-01T00:00:00Z"), 100);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->messages, 1);
  EXPECT_EQ(batch->records, 1);
  EXPECT_EQ(count("records"), "1");
}

TEST_F(RetentionTest, OldestReceivedAt) {
  auto none = store_->OldestReceivedAt();
  ASSERT_TRUE(none);
  // Two layers: the call succeeds, and the optional inside is empty because there is no message.
  EXPECT_FALSE(*none);
  addMessage("2024-05-02T00:00:00Z");
  addMessage("2024-05-01T00:00:00Z");
  auto oldest = store_->OldestReceivedAt();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(*oldest, std::optional<std::string>("2024-05-02T00:00:00Z"));  // the lowest id
}

TEST_F(RetentionTest, ClosedStoreFails) {
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->PruneOldest(at("2024-06-01T00:00:00Z"), 10));
  // This tests the outer result, so it is an error and not the empty optional of a database
  // without messages.
  EXPECT_FALSE(store_->OldestReceivedAt());
}

TEST_F(RetentionTest, PassDeletesEverythingOldInPacedBatches) {
  // One transaction around the setup saves a commit per insert. It has to be committed before the
  // pass, which could neither see the rows nor write beside the open transaction.
  peer_.exec("BEGIN");
  for (int i = 0; i < 150; ++i) addMessage("2024-05-01T00:00:00Z", 1, 2);
  for (int i = 0; i < 5; ++i) addMessage("2024-07-01T00:00:00Z", 1, 2);
  peer_.exec("COMMIT");

  PrunePacing pacing;
  // With first, smallest and largest batch equal, the size can't adapt to the measured time, and
  // the number of batches is the same on a slow machine.
  pacing.firstBatch = 40;
  pacing.maxBatch = 40;
  pacing.minBatch = 40;
  std::vector<std::chrono::steady_clock::duration> pauses;
  // The pause function replaces the waiting: it notes the requested length and returns true at
  // once, which lets the pass go on without sleeping.
  const auto totals = pruneBefore(*store_, at("2024-06-01T00:00:00Z"), pacing, [&](auto d) {
    pauses.push_back(d);
    return true;
  });
  ASSERT_TRUE(totals) << totals.error().message;
  EXPECT_EQ(totals->messages, 150);
  EXPECT_EQ(totals->records, 150);
  EXPECT_EQ(totals->ioValues, 300);
  EXPECT_EQ(totals->batches, 4);  // 40, 40, 40, 30
  EXPECT_FALSE(totals->stopped);
  // Pauses fall between batches only: four batches make three, with none after the last.
  ASSERT_EQ(pauses.size(), 3u);
  for (const auto& p : pauses) EXPECT_GE(p, pacing.minPause);
  EXPECT_EQ(count("raw_messages"), "5");
  EXPECT_EQ(orphans(), "0/0");
}

TEST_F(RetentionTest, BatchesShrinkWhenTheyTakeLongerThanTheBudget) {
  peer_.exec("BEGIN");
  for (int i = 0; i < 150; ++i) addMessage("2024-05-01T00:00:00Z", 1, 1);
  peer_.exec("COMMIT");
  PrunePacing pacing;
  // A batch is held for more than zero time, so the first one already drops the size from 100
  // straight to minBatch. The remaining 50 messages then take 7 * 7 + 1.
  pacing.budget = 0ms;  // every batch is over it
  pacing.firstBatch = 100;
  pacing.minBatch = 7;
  const auto totals = pruneBefore(*store_, at("2024-06-01T00:00:00Z"), pacing, [](auto) { return true; });
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->messages, 150);
  EXPECT_EQ(totals->batches, 9);  // 100, then 7 at a time: 7 full ones and the last 1
}

TEST_F(RetentionTest, PassEndsEarlyWhenThePauseSaysSo) {
  peer_.exec("BEGIN");
  for (int i = 0; i < 50; ++i) addMessage("2024-05-01T00:00:00Z", 1, 1);
  peer_.exec("COMMIT");
  PrunePacing pacing;
  pacing.firstBatch = pacing.minBatch = pacing.maxBatch = 10;
  // Returning false ends the pass at the first pause, after one batch of 10. That counts as a
  // success with `stopped` set, not as an error.
  const auto totals = pruneBefore(*store_, at("2024-06-01T00:00:00Z"), pacing, [](auto) { return false; });
  ASSERT_TRUE(totals);
  EXPECT_TRUE(totals->stopped);
  EXPECT_EQ(totals->messages, 10);
  EXPECT_EQ(count("raw_messages"), "40");
}

TEST_F(RetentionTest, IngestGoesOnBetweenTheBatches) {
  peer_.exec("BEGIN");
  for (int i = 0; i < 2000; ++i) addMessage("2024-05-01T00:00:00Z", 1, 5);
  peer_.exec("COMMIT");
  std::atomic<bool> done{false};
  std::atomic<int> saved{0};
  std::thread writer([&] {
    while (!done) {
      if (store_->SaveRaw("2/data", "2", "{}")) ++saved;
      std::this_thread::sleep_for(100us);  // a publish's own work between two writes
    }
  });
  PrunePacing pacing;
  pacing.firstBatch = pacing.minBatch = pacing.maxBatch = 50;
  // Without a pause function the pass really waits between batches, which gives the writer its
  // turns.
  const auto totals = pruneBefore(*store_, at("2024-06-01T00:00:00Z"), pacing);
  // Read before `done` is set, so that writes made after the pass can't satisfy the check below.
  const int savedDuringPass = saved.load();
  done = true;
  // The join has to come before the first ASSERT: leaving the test with a joinable thread would
  // terminate the program.
  writer.join();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->messages, 2000);
  EXPECT_GT(savedDuringPass, 0);
  // The writer's messages carry the current time and are younger than the limit, so exactly the
  // saved ones remain once the 2000 old ones are gone.
  EXPECT_EQ(count("raw_messages"), std::to_string(saved.load()));
  EXPECT_EQ(orphans(), "0/0");
}

TEST(RetentionCutoff, DaysBeforeNow) {
  const UtcTime now = at("2024-06-30T12:34:56.789Z");
  EXPECT_EQ(retentionCutoff(now, 30), at("2024-05-31T12:34:56.789Z"));
  EXPECT_EQ(retentionCutoff(now, 1), at("2024-06-29T12:34:56.789Z"));
  // A span reaching back beyond the representable start gives the zero time instead of wrapping
  // round to a date that would delete young messages.
  EXPECT_TRUE(retentionCutoff(now, 100000000).isZero());  // before the year 1: nothing is that old
}

// Log lines into a list, for the task's tests.
class LineSink {
 public:
  // The returned function keeps a pointer to this object, so the LineSink must outlive the logger
  // and is declared before it.
  base::Logger::Sink sink() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    // The task's thread may append while the test polls, hence a copy made under the lock and not
    // a reference.
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Relative to the real clock, because the task works out its limit from the current time; fixed
// dates would not stay 29 or 31 days old.
std::string now(std::chrono::hours back) {
  return formatTimestamp(UtcTime::fromSys(std::chrono::system_clock::now() - back));
}

TEST_F(RetentionTest, TaskDeletesAtOnceAndLogsOneLinePerPassThatDeleted) {
  addMessage(now(std::chrono::hours(24 * 40)), 2, 1);
  addMessage(now(std::chrono::hours(24 * 31)), 1, 1);
  addMessage(now(std::chrono::hours(24 * 29)), 1, 1);
  const std::string kept = peer_.value("SELECT received_at FROM raw_messages WHERE id = 3");
  LineSink sink;
  base::Logger log(sink.sink());
  {
    // The inner block ends the task before the lines and tables are checked, so no later pass can
    // change them. `log` and `sink` are declared outside because the task uses them until its
    // destructor has finished.
    RetentionTask task(store_, log, 30, 20ms);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sink.lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // further passes, which find nothing
  }
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // 40 and 31 days are over the limit of 30, 29 is not: 2 messages with 2 + 1 records of one value
  // each. The text before level and the value after vor= vary from run to run and are left out.
  EXPECT_NE(line.find(" level=INFO msg=\"alte Nachrichten gelöscht\" nachrichten=2 datensaetze=3 ioWerte=3 "
                      "aeltesteVerbleibende=" + kept + " vor="),
            std::string::npos)
      << line;
  EXPECT_EQ(count("raw_messages"), "1");
  EXPECT_EQ(orphans(), "0/0");
}

TEST_F(RetentionTest, TaskStopsPromptlyWithinALongPass) {
  peer_.exec("BEGIN");
  for (int i = 0; i < 300; ++i) addMessage("2024-05-01T00:00:00Z", 1, 1);
  peer_.exec("COMMIT");
  LineSink sink;
  base::Logger log(sink.sink());
  PrunePacing slow;
  slow.firstBatch = slow.minBatch = slow.maxBatch = 1;
  slow.minPause = 1h;  // the pass would take hours without the stop
  const auto start = std::chrono::steady_clock::now();
  {
    RetentionTask task(store_, log, 30, 1h, slow);
    // Gives the thread time to delete its first message and enter the hour-long pause, which the
    // destructor then has to interrupt.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(count("raw_messages"), "299");
  // A pass cut short still reports what it deleted.
  ASSERT_EQ(sink.lines().size(), 1u);
  // The space after the 1 keeps 10 or 100 from matching.
  EXPECT_NE(sink.lines()[0].find("nachrichten=1 "), std::string::npos) << sink.lines()[0];
}

}  // namespace
}  // namespace rovelog
