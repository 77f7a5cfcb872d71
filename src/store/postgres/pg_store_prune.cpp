// Retention on PostgreSQL, as on SQLite (sqlite_store_prune.cpp): one batch of
// old raw messages with their records, IO values and events deleted in one
// transaction, and the oldest reception time that remains.
#include <chrono>
#include <string>
#include <utility>

#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"

namespace rovelog {

using pg::Params;

base::Result<PruneBatch> PgStore::PruneOldest(const UtcTime& before, std::int64_t maxMessages) {
  auto conn = pool_->acquire();
  const auto start = std::chrono::steady_clock::now();
  if (!conn) return base::fail(std::move(conn.error()));
  PruneBatch batch;
  if (maxMessages <= 0) return batch;
  const std::string bound = secondsPrefix(before);
  pg::Connection& db = **conn;
  // A failure leaves the transaction open: the lease rolls it back.
  if (auto begun = db.script("BEGIN"); !begun) return base::fail(std::move(begun.error()));

  Params oldest;
  oldest.text(bound).int8(maxMessages);
  auto rows = db.exec(sql::kOldestMessages, oldest);
  if (!rows) return base::fail(std::move(rows.error()));
  std::int64_t lastID = 0;
  std::int64_t old = 0;
  for (int i = 0; i < rows->count(); ++i) {
    if (rows->bytes(i, 1) != std::string_view("\1", 1)) break;  // the first young one ends the run
    lastID = rows->integer(i, 0);
    ++old;
  }
  batch.more = old == maxMessages;

  if (old > 0) {
    const std::pair<const char*, std::int64_t*> deletes[] = {
        {sql::kPruneEvents, &batch.events},
        {sql::kPruneIO, &batch.ioValues},
        {sql::kPruneRecords, &batch.records},
        {sql::kPruneRaw, &batch.messages},
    };
    for (const auto& [text, count] : deletes) {
      Params p;
      p.int8(lastID);
      auto done = db.exec(text, p);
      if (!done) return base::fail(std::move(done.error()));
      *count = done->affected();
    }
  }
  // Offline events go by their time stamp at the pass's end, as on SQLite.
  if (!batch.more) {
    Params p;
    p.int8(std::chrono::duration_cast<std::chrono::milliseconds>(before.seconds.time_since_epoch()).count());
    auto done = db.exec(sql::kPruneOfflineEvents, p);
    if (!done) return base::fail(std::move(done.error()));
    batch.events += done->affected();
  }
  if (auto committed = db.script("COMMIT"); !committed) return base::fail(std::move(committed.error()));
  batch.held = std::chrono::steady_clock::now() - start;
  batch.waitedFor = pool_->waiting() > 0;
  return batch;
}

base::Result<std::optional<std::string>> PgStore::OldestReceivedAt() {
  return query(sql::kOldestReceivedAt, {}, [](const pg::Rows& rows, pg::Connection&) {
    return base::Result<std::optional<std::string>>(pg::firstBytes(rows));
  });
}

}  // namespace rovelog
