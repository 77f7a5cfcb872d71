// Retention: one batch of old raw messages with their records, IO values and
// events deleted in one transaction, and the oldest reception time that
// remains.
#include <chrono>
#include <string>

#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace rovelog {

base::Result<PruneBatch> SQLiteStore::PruneOldest(const UtcTime& before, std::int64_t maxMessages) {
  const auto turn = lock_.write();
  const auto start = std::chrono::steady_clock::now();
  PruneBatch batch;
  const auto finish = [&] {
    batch.held = std::chrono::steady_clock::now() - start;
    batch.waitedFor = lock_.waitingWrites() > 0 || lock_.waitingReads() > 0;
  };
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  if (maxMessages <= 0) return batch;
  const std::string bound = secondsPrefix(before);

  // Zeroing every freed page (SQLite's secure_delete, on in Debian's build)
  // would write each deleted page once more into the WAL and again at the
  // checkpoint: doubled I/O that ingestion pays for in its own commits. FAST
  // still zeroes deleted rows on every page that is written anyway.
  auto secureDelete = db_.prepare(sql::kSecureDelete);
  if (!secureDelete) return base::fail(std::move(secureDelete.error()));
  auto mode = secureDelete->step();
  if (!mode) return base::fail(std::move(mode.error()));
  const std::string previous = *mode ? secureDelete->columnText(0) : "1";
  secureDelete = {};
  if (auto fast = db_.exec(sql::kSecureDeleteFast); !fast) return base::fail(std::move(fast.error()));
  struct Restore {
    sqlite::Connection& db;
    std::string mode;
    ~Restore() { static_cast<void>(db.exec(("PRAGMA secure_delete=" + mode).c_str())); }
  } restore{db_, previous == "0" || previous == "2" ? previous : "1"};

  auto begin = db_.prepare(sql::kBeginImmediate);
  if (!begin) return base::fail(std::move(begin.error()));
  if (auto begun = begin->run(); !begun) return base::fail(std::move(begun.error()));
  const auto rollback = [this](base::Error cause) -> base::Result<PruneBatch> {
    static_cast<void>(db_.exec("ROLLBACK"));  // the cause is what the caller needs
    return base::fail(std::move(cause));
  };

  // The leading run of old messages among the oldest ids.
  std::int64_t lastID = 0;
  std::int64_t old = 0;
  {
    auto st = db_.prepare(sql::kOldestMessages);
    if (!st) return rollback(std::move(st.error()));
    st->bindText(1, bound);
    st->bindInt(2, maxMessages);
    auto listed = st->forEachRow([&](const sqlite::Statement& row) {
      if (row.columnInt(1) == 0) return false;  // the first young one ends the run
      lastID = row.columnInt(0);
      ++old;
      return true;
    });
    if (!listed) return rollback(std::move(listed.error()));
  }
  batch.more = old == maxMessages;

  if (old > 0) {
    const std::pair<std::string_view, std::int64_t*> deletes[] = {
        {sql::kPruneEvents, &batch.events},
        {sql::kPruneIO, &batch.ioValues},
        {sql::kPruneRecords, &batch.records},
        {sql::kPruneRaw, &batch.messages},
    };
    for (const auto& [text, count] : deletes) {
      auto st = db_.prepare(text);
      if (!st) return rollback(std::move(st.error()));
      st->bindInt(1, lastID);
      if (auto done = st->run(); !done) return rollback(std::move(done.error()));
      *count = db_.changes();
    }
  }
  // Offline events have no record and go by their time stamp, once the
  // pass has reached its end: the range of old time stamps also holds the
  // events of records that later batches delete.
  if (!batch.more) {
    auto st = db_.prepare(sql::kPruneOfflineEvents);
    if (!st) return rollback(std::move(st.error()));
    st->bindInt(1, std::chrono::duration_cast<std::chrono::milliseconds>(before.seconds.time_since_epoch()).count());
    if (auto done = st->run(); !done) return rollback(std::move(done.error()));
    batch.events += db_.changes();
  }
  if (auto committed = db_.exec("COMMIT"); !committed) return rollback(std::move(committed.error()));
  finish();
  return batch;
}

base::Result<std::optional<std::string>> SQLiteStore::OldestReceivedAt() {
  return query(sql::kOldestReceivedAt, [](sqlite::Statement& st) {
    return st.firstRow([](const sqlite::Statement& row) { return row.columnText(0); });
  });
}

}  // namespace rovelog
