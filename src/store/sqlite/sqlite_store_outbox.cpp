// The SQLite store's outbox: the leases of the targets, the waiting rows,
// their retries and their removal. The rows themselves are written in the
// transactions of the records (sqlite_store_write.cpp) and of the offline
// events (sqlite_store_events.cpp).
#include <string>
#include <utility>

#include "store/event_columns.hpp"
#include "store/record_columns.hpp"
#include "store/sqlite/sqlite_store_rows.hpp"
#include "store/sqlite/sqlite_outbox_reader.hpp"
#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace rovelog {

using sqlite::Statement;

// An unknown id gives nullopt, so callers can tell a missing event from a failed read.
base::Result<std::optional<StoredEvent>> SQLiteStore::EventByID(std::int64_t id) {
  return query(sql::kEventByID, [id](Statement& st) {
    st.bindInt(1, id);
    return st.firstRow([](const Statement& row) { return readEventColumns(sqlite::StatementColumns{row}); });
  });
}

// Grants the lease exactly when the statement gives a row. No row means the lease was refused,
// which is reported as false and not as an error. The decision is made by one statement inside a
// write transaction, so there is no gap between looking at the lease and taking it.
base::Result<bool> SQLiteStore::LeaseOutboxTarget(std::string_view target, std::string_view owner,
                                                  std::int64_t nowMs, std::int64_t untilMs) {
  bool granted = false;
  auto done = writeTransaction([&]() -> base::Result<bool> {
    auto row = sqlite::withStatement(db_, sql::kLeaseOutboxTarget, [&](Statement& st) {
      st.bindText(1, target);
      st.bindText(2, owner);
      st.bindInt(3, untilMs);
      st.bindInt(4, nowMs);
      return st.firstRow([](const Statement&) { return true; });
    });
    if (!row) return base::fail(std::move(row.error()));
    granted = row->has_value();
    return true;
  });
  if (!done) return base::fail(std::move(done.error()));
  return granted;
}

// The caller must hold outboxReadMutex_ and keep it while using the result: the connection and its
// prepared statements are shared by all outbox reads. The reader is opened on first use and kept;
// the returned pointer is borrowed, the store stays the owner. Once outboxReaderClosed_ is set,
// the call fails instead of opening a new reader.
base::Result<SQLiteStore::OutboxReader*> SQLiteStore::outboxReaderLocked() {
  if (outboxReaderClosed_) return base::fail(std::string("Datenbank ist geschlossen"));
  if (outboxReader_) return outboxReader_.get();
  auto db = sqlite::Connection::openReadOnly(path_);
  if (!db) return base::fail(std::move(db.error()));
  db->setBusyTimeout(std::chrono::seconds(5));
  auto reader = std::make_unique<OutboxReader>();
  reader->db = std::move(*db);
  // Pairs each statement slot of the reader with its text, so that one loop prepares them all on
  // the reader's own connection.
  const std::pair<sqlite::Statement*, std::string_view> statements[] = {
      {&reader->rows, sql::kOutboxRows},
      {&reader->event, sql::kEventByID},
      {&reader->record, sql::kRecordByID},
      {&reader->io, sql::kRecordIO},
  };
  for (const auto& [slot, text] : statements) {
    auto prepared = reader->db.prepare(text);
    if (!prepared) return base::fail(std::move(prepared.error()));
    *slot = std::move(*prepared);
  }
  // Stored only after every statement is prepared. A failure before this drops the half-built
  // reader, and the next call starts again from the beginning.
  outboxReader_ = std::move(reader);
  return outboxReader_.get();
}

// Fills only the columns of the outbox row itself. The event and record it refers to are added by
// ReadOutboxSubjects, which takes the mutex on its own, so it must not be called while this one
// holds it.
base::Result<std::vector<OutboxDelivery>> SQLiteStore::OutboxRows(std::string_view target, std::int64_t afterID,
                                                                  std::int64_t limit) {
  const std::lock_guard reading(outboxReadMutex_);
  auto reader = outboxReaderLocked();
  if (!reader) return base::fail(std::move(reader.error()));
  Statement& st = (*reader)->rows;
  // The statement outlives this call, so it is reset on every way out; otherwise it would stay
  // open on its last row and hold its read.
  const sqlite::ResetOnExit reset(&st);
  st.bindText(1, target);
  st.bindInt(2, afterID);
  st.bindInt(3, limit);
  std::vector<OutboxDelivery> rows;
  auto listed = st.forEachRow([&rows](const Statement& row) {
    OutboxDelivery& d = rows.emplace_back();
    d.id = row.columnInt(0);
    d.target = row.columnText(1);
    d.createdMs = row.columnInt(2);
    d.nextMs = row.columnInt(3);
    d.attempts = row.columnInt(4);
    d.recordID = row.columnOptionalInt(5);
    d.eventID = row.columnOptionalInt(6);
  });
  if (!listed) return base::fail(std::move(listed.error()));
  return rows;
}

// Completes the rows in place. A row with an event id gets the event and, if the event names a
// record, that record without IO values; a row with only a record id gets the record with them.
// Whatever is no longer in the database is left empty and is no error. After a failure, the rows
// handled so far keep what was read.
base::Status SQLiteStore::ReadOutboxSubjects(std::vector<OutboxDelivery>& rows) {
  if (rows.empty()) return {};
  const std::lock_guard reading(outboxReadMutex_);
  auto reader = outboxReaderLocked();
  if (!reader) return base::fail(std::move(reader.error()));
  // One read transaction for all of them: one snapshot, and the lock of the
  // file's log taken once.
  if (auto begun = (*reader)->db.exec("BEGIN"); !begun) return begun;
  // Ends the read transaction on every return below. It is declared after the lock guard and
  // before the resets in the loop, so the statements are reset first, then COMMIT runs, and only
  // then is the mutex given up.
  struct EndRead {
    sqlite::Connection& db;
    ~EndRead() { static_cast<void>(db.exec("COMMIT")); }
  } endRead{(*reader)->db};
  Statement* event = &(*reader)->event;
  Statement* record = &(*reader)->record;
  Statement* io = &(*reader)->io;
  for (OutboxDelivery& d : rows) {
    std::optional<std::int64_t> recordID = d.recordID;
    if (d.eventID) {
      const sqlite::ResetOnExit reset(&*event);
      event->bindInt(1, *d.eventID);
      auto found =
          event->firstRow([](const Statement& row) { return readEventColumns(sqlite::StatementColumns{row}); });
      if (!found) return base::fail(std::move(found.error()));
      d.event = std::move(*found);
      // The event is gone, so its record cannot be found either; the row stays without a subject.
      if (!d.event) continue;
      // From here on the event's record replaces the row's own. An event without a record, such as
      // an offline event, leaves this empty and the row is done.
      recordID = d.event->recordID;
    }
    if (!recordID) continue;
    {
      const sqlite::ResetOnExit reset(&*record);
      record->bindInt(1, *recordID);
      auto found = record->firstRow([](const Statement& row) {
        ScannedRecord r;
        readRecordColumns(sqlite::StatementColumns{row}, r);
        return r;
      });
      if (!found) return base::fail(std::move(found.error()));
      d.record = std::move(*found);
    }
    // An event's position needs no IO values.
    if (!d.record || d.eventID) continue;
    const sqlite::ResetOnExit reset(&*io);
    if (auto read = sqlite::readRecordIO(*io, *recordID, d.record->record.IO); !read) return read;
  }
  return {};
}

// The statement's parameters are in another order than the arguments: attempts, next time, then
// id. The number of changed rows is not looked at, so an id that no longer exists counts as
// success.
base::Status SQLiteStore::RetryDelivery(std::int64_t id, std::int64_t attempts, std::int64_t nextMs) {
  auto changed = writeOne(sql::kRetryDelivery, [&](Statement& st) {
    st.bindInt(1, attempts);
    st.bindInt(2, nextMs);
    st.bindInt(3, id);
  });
  if (!changed) return base::fail(std::move(changed.error()));
  return {};
}

// Removes all ids in one transaction, so a batch costs one commit instead of one for each id. An
// empty list returns before any transaction is opened.
base::Status SQLiteStore::RemoveDeliveries(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto done = writeTransaction([&]() -> base::Result<bool> {
    auto st = db_.prepare(sql::kRemoveDelivery);
    if (!st) return base::fail(std::move(st.error()));
    for (const std::int64_t id : ids) {
      // One prepared statement serves all ids and has to be reset before the next id can be bound.
      const sqlite::ResetOnExit reset(&*st);
      st->bindInt(1, id);
      if (auto ran = st->run(); !ran) return base::fail(std::move(ran.error()));
    }
    return true;
  });
  if (!done) return base::fail(std::move(done.error()));
  return {};
}

base::Result<std::vector<OutboxTarget>> SQLiteStore::OutboxTargets() {
  // A scrape counts the whole table: on the reader, so that storing goes on meanwhile.
  const std::lock_guard reading(outboxReadMutex_);
  auto reader = outboxReaderLocked();
  if (!reader) return base::fail(std::move(reader.error()));
  return sqlite::withStatement((*reader)->db, sql::kOutboxTargets,
                               [](Statement& st) -> base::Result<std::vector<OutboxTarget>> {
                                 std::vector<OutboxTarget> targets;
                                 auto listed = st.forEachRow([&targets](const Statement& row) {
                                   targets.push_back(OutboxTarget{row.columnText(0), row.columnInt(1),
                                                                  row.columnInt(2)});
                                 });
                                 if (!listed) return base::fail(std::move(listed.error()));
                                 return targets;
                               });
}

// Removes the target's deliveries and its lease in one transaction and returns the number of
// deliveries alone.
base::Result<std::int64_t> SQLiteStore::DropOutboxTarget(std::string_view target) {
  std::int64_t dropped = 0;
  auto done = writeTransaction([&]() -> base::Result<bool> {
    for (const char* text : {sql::kDropOutboxTarget, sql::kDropOutboxLease}) {
      auto ran = sqlite::withStatement(db_, text, [&](Statement& st) -> base::Status {
        st.bindText(1, target);
        return st.run();
      });
      if (!ran) return base::fail(std::move(ran.error()));
      // Read right after the deliveries are deleted, because the lease statement that follows sets
      // the connection's count anew.
      if (text == sql::kDropOutboxTarget) dropped = db_.changes();
    }
    return true;
  });
  if (!done) return base::fail(std::move(done.error()));
  return dropped;
}

}  // namespace rovelog
