/*
 * Answers reads from one snapshot. begin borrows a connection, starts the transaction on it and
 * moves the lease into the session, so every query of the session runs on that connection. The
 * short queries go through withRows, while scanRecords fetches through a cursor and builds records
 * from joined rows. Nothing here ends the transaction: the lease's destructor rolls it back when
 * the session goes.
 */
#include "store/postgres/pg_read_session.hpp"

#include <utility>

#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store_rows.hpp"
#include "store/record_columns.hpp"

namespace rovelog {

using pg::Params;
using pg::Rows;

// The pool is not stored anywhere else: the lease inside the session keeps it alive.
base::Result<ReadSession> PgReadSession::open(const std::string& uri) {
  return begin(std::make_shared<pg::Pool>(uri, 1));
}

base::Result<ReadSession> PgReadSession::begin(const std::shared_ptr<pg::Pool>& pool) {
  auto conn = pool->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  if (auto begun = (*conn)->script(pg::sql::kBeginSnapshot); !begun) return base::fail(std::move(begun.error()));
  return ReadSession(std::make_unique<PgReadSession>(std::move(*conn)));
}

base::Result<bool> PgReadSession::knowsDevice(std::string_view imei) {
  Params p;
  return pg::withRows(*conn_, sql::kDeviceKnown, p.text(imei),
                      [](const Rows& rows) { return base::Result<bool>(rows.count() > 0); });
}

base::Result<bool> PgReadSession::hasRecords(const RecordScan& scan) {
  Params p;
  return pg::withRows(*conn_, pg::sql::kHasRecords, pg::addRange(p, scan),
                      [](const Rows& rows) { return base::Result<bool>(rows.count() > 0); });
}

base::Result<std::vector<std::string>> PgReadSession::ioKeys(const RecordScan& scan) {
  Params p;
  return pg::withRows(*conn_, pg::sql::kIOKeys, pg::addRange(p, scan),
                      [](const Rows& rows) { return base::Result<std::vector<std::string>>(pg::readTexts(rows)); });
}

base::Status PgReadSession::scanRecords(const RecordScan& scan,
                                        const std::function<bool(const ScannedRecord&)>& visit) {
  std::string text = pg::sql::kDeclareScan;
  text += sql::kScanColumns;
  const bool withIO = scan.io != RecordScan::IO::None;
  text += withIO ? pg::sql::kScanIO : pg::sql::kScanNoIO;
  const std::vector<std::string> keys = scan.joinedKeys();
  if (!keys.empty()) {
    text += pg::sql::kScanKeysOpen;
    // Numbering starts at $4 because the range's parameters come first: two keys give "$4, $5".
    // The keys must be added to `p` in this same order.
    for (std::size_t k = 0; k < keys.size(); ++k) text += (k ? ", $" : "$") + std::to_string(k + 4);
    text += ')';
  }
  text += pg::sql::kScanWhere;
  if (withIO) text += pg::sql::kScanIOKeyOrder;
  Params p;
  pg::addRange(p, scan);
  // Only a pointer to each key is kept, so `keys` has to live until exec has returned.
  for (const std::string& key : keys) p.bytea(key);
  if (auto declared = conn_->exec(text.c_str(), p); !declared) return base::fail(std::move(declared.error()));

  // A record spans as many rows as it has IO values; it is handed on when the
  // next record's first row (or the end) comes.
  ScannedRecord row;
  bool pending = false;
  bool stopped = false;
  while (!stopped) {
    auto rows = conn_->exec(pg::sql::kScanFetch);
    if (!rows) return base::fail(std::move(rows.error()));
    if (rows->count() == 0) break;
    for (int i = 0; i < rows->count() && !stopped; ++i) {
      const std::int64_t id = rows->integer(i, 0);
      // Rows with the ids 7, 7, 8 show the path: the first starts record 7, the second adds to it,
      // the third hands 7 to `visit` and starts 8. This needs the rows of a record to follow one
      // another.
      if (!pending || id != row.recordID) {
        if (pending && !visit(row)) {
          stopped = true;
          break;
        }
        readRecordColumns(pg::RowColumns{*rows, i}, row);
        pending = true;
      }
      if (!rows->isNull(i, 12))
        row.record.IO.insert_or_assign(std::string(rows->bytes(i, 12)), std::string(rows->bytes(i, 13)));
    }
  }
  // Hands on the last record, which no later row could. After a stop, `row` still holds the record
  // `visit` has just refused, and it must not be visited twice.
  if (pending && !stopped) visit(row);
  // Reached after an early stop too, so that the session can declare the cursor again for its next
  // scan.
  if (auto closed = conn_->script(pg::sql::kScanClose); !closed) return closed;
  return {};
}

base::Result<std::map<std::string, std::string>> PgReadSession::deviceNames() { return pg::readDeviceNames(*conn_); }

}  // namespace rovelog
