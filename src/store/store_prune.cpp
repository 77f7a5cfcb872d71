// Retention: one batch of old raw messages with their records and IO values
// deleted in one transaction, and the oldest reception time that remains.
#include <chrono>
#include <string>

#include "store/sqlite_store.hpp"
#include "store/store_sql.hpp"

namespace rovelog {
namespace {

// "YYYY-MM-DDTHH:MM:SS" of an instant: the part of received_at that sorts by
// time. Of `before` only the whole seconds count.
std::string secondsPrefix(const UtcTime& t) {
  constexpr std::size_t kPrefix = 19;
  return formatTimestamp(UtcTime{t.seconds, 0}).substr(0, kPrefix);
}

}  // namespace

base::Result<PruneBatch> SqliteStore::PruneOldest(const UtcTime& before, std::int64_t maxMessages) {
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
    for (;;) {
      auto row = st->step();
      if (!row) return rollback(std::move(row.error()));
      if (!*row) break;
      if (st->columnInt(1) == 0) break;  // the first young one ends the run
      lastID = st->columnInt(0);
      ++old;
    }
  }
  batch.more = old == maxMessages;

  if (old > 0) {
    const std::pair<std::string_view, std::int64_t*> deletes[] = {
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
  if (auto committed = db_.exec("COMMIT"); !committed) return rollback(std::move(committed.error()));
  finish();
  return batch;
}

base::Result<std::optional<std::string>> SqliteStore::OldestReceivedAt() {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  auto st = db_.prepare(sql::kOldestReceivedAt);
  if (!st) return base::fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  std::string text = st->columnText(0);
  if (auto read = st->columnStatus(); !read) return base::fail(std::move(read.error()));
  return std::optional<std::string>{std::move(text)};
}

}  // namespace rovelog
