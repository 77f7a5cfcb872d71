// The SQLite store's write path: a publish, its records with their IO values,
// the events a record caused, the mark that it was decoded.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/sqlite_write_statements.hpp"

namespace rovelog {

using sqlite::ResetOnExit;

// Prepares on first use and keeps the statement in its slot, so later calls skip the parse. A
// failed prepare leaves the slot as it was and the next call tries again. The pointer handed back
// is the slot itself: the caller owns nothing.
base::Result<sqlite::Statement*> SQLiteStore::writeStatement(sqlite::Statement& slot, std::string_view text) {
  if (!slot.isPrepared()) {
    auto st = db_.prepare(text);
    if (!st) return base::fail(std::move(st.error()));
    slot = std::move(*st);
  }
  return &slot;
}

// Inserts one publish and returns its row id. The write turn is held to the return, so the id read
// from the connection cannot belong to another thread's insert.
base::Result<std::int64_t> SQLiteStore::SaveRaw(std::string_view topic, std::string_view imei, std::string_view payload) {
  const auto turn = lock_.write();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  const std::string receivedAt = formatTimestamp(UtcTime::now());
  auto prepared = writeStatement(writes_->insertRaw, sql::kInsertRaw);
  if (!prepared) return base::fail(std::move(prepared.error()));
  // On its own the one statement is its own transaction; in a group it gets
  // a savepoint.
  const bool framed = grouped_;
  // frameReady comes before openFrame, so its failure has nothing to undo and returns directly.
  // From openFrame on, errors go through abandonFrame, which keeps the group usable or marks it
  // lost.
  if (framed) {
    if (auto ready = frameReady(); !ready) return base::fail(std::move(ready.error()));
    if (auto opened = openFrame(); !opened) return base::fail(abandonFrame(std::move(opened.error())));
  }
  // The inner scope ends before closeFrame, so the insert is reset and its in-place bindings are
  // dropped before the savepoint is released.
  std::int64_t id = 0;
  {
    sqlite::Statement& st = **prepared;
    // Everything bound stays put until the reset, so SQLite reads it in place.
    const ResetOnExit reset(&st);
    st.bindTextInPlace(1, receivedAt);
    st.bindTextInPlace(2, topic);
    st.bindTextInPlace(3, imei);
    st.bindBlobInPlace(4, payload);
    if (auto done = st.run(); !done) {
      if (framed) return base::fail(abandonFrame(std::move(done.error())));
      return base::fail(std::move(done.error()));
    }
    id = db_.lastInsertRowid();
  }
  if (framed)
    if (auto closed = closeFrame(); !closed) return base::fail(abandonFrame(std::move(closed.error())));
  return id;
}

// Same framing as SaveRaw: the lone update commits itself outside a group and gets a savepoint
// inside one, so its failure need not cost the group's other writes.
base::Status SQLiteStore::MarkParsed(std::int64_t id) {
  const auto turn = lock_.write();
  if (auto open = ensureOpenLocked(); !open) return open;
  auto prepared = writeStatement(writes_->markParsed, sql::kMarkParsed);
  if (!prepared) return base::fail(std::move(prepared.error()));
  const bool framed = grouped_;
  if (framed) {
    if (auto ready = frameReady(); !ready) return ready;
    if (auto opened = openFrame(); !opened) return base::fail(abandonFrame(std::move(opened.error())));
  }
  {
    sqlite::Statement& st = **prepared;
    const ResetOnExit reset(&st);
    st.bindInt(1, id);
    if (auto done = st.run(); !done) {
      if (framed) return base::fail(abandonFrame(std::move(done.error())));
      return done;
    }
  }
  if (framed)
    if (auto closed = closeFrame(); !closed) return base::fail(abandonFrame(std::move(closed.error())));
  return {};
}

// Makes ready what a frame may need, the rollback statements included, so that abandonFrame has
// nothing left to prepare once something has failed. It also turns away writes to a lost group:
// with the transaction gone, a SAVEPOINT would start a new one, and its RELEASE would commit that
// write apart from its group.
base::Status SQLiteStore::frameReady() {
  WriteStatements& w = *writes_;
  const std::pair<sqlite::Statement*, std::string_view> used[] = {
      {&w.begin, sql::kBegin},         {&w.commit, sql::kCommit},   {&w.rollback, sql::kRollback},
      {&w.savepoint, sql::kSavepoint}, {&w.release, sql::kRelease}, {&w.rollbackTo, sql::kRollbackTo},
  };
  for (const auto& [slot, text] : used)
    if (auto prepared = writeStatement(*slot, text); !prepared) return base::fail(std::move(prepared.error()));
  if (grouped_ && groupLost_) return base::fail(*groupLost_);
  return {};
}

// Needs frameReady first. The lock is held from here to closeFrame or abandonFrame, so grouped_
// cannot change in between and both ends of the frame choose matching statements.
base::Status SQLiteStore::openFrame() {
  sqlite::Statement& st = grouped_ ? writes_->savepoint : writes_->begin;
  const ResetOnExit reset(&st);
  return st.run();
}

// Outside a group this commits. Inside one it merges the write into the group's transaction, which
// becomes durable at CommitGroup.
base::Status SQLiteStore::closeFrame() {
  sqlite::Statement& st = grouped_ ? writes_->release : writes_->commit;
  const ResetOnExit reset(&st);
  return st.run();
}

// Undoes the open frame and hands the cause back unchanged, so callers can return it in one
// expression. In a group, the first cause that loses the transaction is kept in groupLost_;
// frameReady and CommitGroup then report that one.
base::Error SQLiteStore::abandonFrame(base::Error cause) {
  WriteStatements& w = *writes_;
  if (!grouped_) {
    const ResetOnExit reset(&w.rollback);
    static_cast<void>(w.rollback.run());  // the cause is what the caller needs
    return cause;
  }
  // Rolling back to a savepoint leaves it open, so the release must follow to remove it. When both
  // succeed, the group's earlier writes stand and later ones may go on.
  if (db_.inTransaction()) {
    const ResetOnExit resetRollback(&w.rollbackTo);
    const ResetOnExit resetRelease(&w.release);
    if (w.rollbackTo.run() && w.release.run()) return cause;
  }
  // SQLite ended the transaction (or it cannot be brought back): the group's
  // writes so far are gone, and so are all of its later ones.
  if (!groupLost_) groupLost_ = cause;
  return cause;
}

base::Status SQLiteStore::BeginGroup() {
  // A second begin on the same thread would wait in the lock for itself forever, so it is turned
  // away before the lock is touched.
  if (lock_.inGroup()) return base::fail("Gruppen-Commit: Gruppe ist schon offen");
  lock_.beginGroup();
  // The lock was taken without a Turn, so no destructor gives it back: each failure between here
  // and the open transaction must leave through refuse, or all other threads would wait for good.
  const auto refuse = [this](base::Error cause) -> base::Status {
    lock_.endGroup();
    return base::fail(std::move(cause));
  };
  if (auto open = ensureOpenLocked(); !open) return refuse(std::move(open.error()));
  if (auto ready = frameReady(); !ready) return refuse(std::move(ready.error()));
  auto prepared = writeStatement(writes_->beginGroup, sql::kBeginImmediate);
  if (!prepared) return refuse(std::move(prepared.error()));
  {
    // IMMEDIATE takes the file's write lock now: where another process holds
    // it, the whole group waits once (busy timeout) and fails at once.
    const ResetOnExit reset(*prepared);
    if (auto begun = (*prepared)->run(); !begun) {
      // grouped_ is still false here, so abandonFrame issues the plain ROLLBACK and not a
      // savepoint's.
      if (db_.inTransaction()) static_cast<void>(abandonFrame(begun.error()));
      return refuse(std::move(begun.error()));
    }
  }
  // Set once the transaction exists. From now on this thread's writes open savepoints in it.
  grouped_ = true;
  groupLost_.reset();
  if (writes_->catalog) writes_->catalog->beginGroup();
  return {};
}

// Ends the group whatever the outcome: after a failure there is nothing left to commit again, and
// the caller has to begin a new group and repeat the writes.
base::Status SQLiteStore::CommitGroup() {
  if (!grouped_ || !lock_.inGroup()) return base::fail("Gruppen-Commit: keine Gruppe offen");
  WriteStatements& w = *writes_;
  base::Status result;
  if (groupLost_) {
    result = base::fail(*groupLost_);
  } else {
    const ResetOnExit reset(&w.commit);
    result = w.commit.run();
  }
  // A COMMIT can fail and leave the transaction open, as when the file is busy; a lost group may
  // also still have one. Left open, it would make the next BEGIN fail.
  if (!result && db_.inTransaction()) {
    const ResetOnExit reset(&w.rollback);
    static_cast<void>(w.rollback.run());
  }
  if (w.catalog) w.catalog->endGroup(static_cast<bool>(result));
  // Cleared before the lock is given up. Otherwise the next thread could see grouped_ set and open
  // a savepoint where it needs a transaction of its own.
  grouped_ = false;
  groupLost_.reset();
  lock_.endGroup();
  return result;
}

// Writes the record, its IO rows, events and outbox rows and the catalog's keys in one frame:
// either all of them stay or none. The order matters, as IO rows and events need the record's id
// and outbox rows need the events' ids.
template <class IORange, class BindIO, class KeyOf>
base::Result<SavedRecord> SQLiteStore::saveRecordRows(std::int64_t rawID, std::string_view imei,
                                                      const RecordFields& record, const IORange& io, BindIO bindIO,
                                                      KeyOf keyOf, std::span<const NewEvent> events,
                                                      std::span<const NewDelivery> deliveries) {
  const auto turn = lock_.write();  // held to COMMIT or ROLLBACK: nothing else runs inside
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  WriteStatements& w = *writes_;
  if (auto ready = frameReady(); !ready) return base::fail(std::move(ready.error()));
  // Prepared before the frame opens, so a failure here returns without a rollback.
  const std::pair<sqlite::Statement*, std::string_view> used[] = {
      {&w.insertRecord, sql::kInsertRecord},
      {&w.insertIO, sql::kInsertIO},
  };
  for (const auto& [slot, text] : used)
    if (auto prepared = writeStatement(*slot, text); !prepared) return base::fail(std::move(prepared.error()));
  if (!events.empty())
    if (auto prepared = writeStatement(w.insertEvent, sql::kInsertEvent); !prepared)
      return base::fail(std::move(prepared.error()));
  if (!deliveries.empty())
    if (auto prepared = writeStatement(w.insertDelivery, sql::kInsertDelivery); !prepared)
      return base::fail(std::move(prepared.error()));
  // Its own transaction, or inside a group its savepoint.
  if (auto begun = openFrame(); !begun) {
    if (grouped_) return base::fail(abandonFrame(std::move(begun.error())));
    return base::fail(std::move(begun.error()));
  }
  const auto rollback = [this](base::Error cause) -> base::Result<SavedRecord> {
    return base::fail(abandonFrame(std::move(cause)));
  };

  // One time for the record, its events and the returned SavedRecord. It is bound in place, so it
  // has to outlive the statements' resets below.
  const std::string receivedAt = formatTimestamp(UtcTime::now());
  {
    sqlite::Statement& st = w.insertRecord;
    const ResetOnExit reset(&st);
    st.bindInt(1, rawID);
    st.bindTextInPlace(2, imei);
    st.bindInt(3, record.TS);
    st.bindTextInPlace(4, receivedAt);
    st.bindOptional(5, record.Lat);
    st.bindOptional(6, record.Lon);
    st.bindOptional(7, record.Alt);
    st.bindOptional(8, record.Angle);
    st.bindOptional(9, record.Speed);
    st.bindOptional(10, record.Sats);
    st.bindOptional(11, record.Event);
    st.bindOptional(12, record.Priority);
    if (auto done = st.run(); !done) return rollback(std::move(done.error()));
  }
  // Read at once, since the event inserts below change the connection's last row id.
  const std::int64_t recordID = db_.lastInsertRowid();

  for (const auto& item : io) {
    sqlite::Statement& st = w.insertIO;
    const ResetOnExit reset(&st);
    st.bindInt(1, recordID);
    bindIO(st, item);  // what it binds in place stays put until the reset
    if (auto done = st.run(); !done) return rollback(std::move(done.error()));
  }
  SavedRecord saved{recordID, {}, receivedAt};
  saved.eventIDs.reserve(events.size());
  // Ids are added in the order of events, so eventIDs[i] belongs to events[i]. The outbox rows
  // rely on this.
  for (const NewEvent& event : events) {
    sqlite::Statement& st = w.insertEvent;
    const ResetOnExit reset(&st);
    st.bindTextInPlace(1, imei);
    st.bindInt(2, recordID);
    st.bindInt(3, event.ts);
    st.bindTextInPlace(4, event.type);
    st.bindTextInPlace(5, event.details);
    st.bindTextInPlace(6, receivedAt);
    if (auto done = st.run(); !done) return rollback(std::move(done.error()));
    saved.eventIDs.push_back(db_.lastInsertRowid());
  }
  // The outbox rows: delivered once committed, lost with the record where it is not.
  for (const NewDelivery& delivery : deliveries) {
    sqlite::Statement& st = w.insertDelivery;
    const ResetOnExit reset(&st);
    st.bindTextInPlace(1, delivery.target);
    // A negative index means the delivery is for the record itself. Otherwise it is a position in
    // events: with event ids 41 and 42, index 1 stores NULL and 42, while index 2 fails and takes
    // the whole record back.
    if (delivery.event < 0) {
      st.bindInt(2, recordID);
      st.bindNull(3);
    } else {
      if (static_cast<std::size_t>(delivery.event) >= saved.eventIDs.size())
        return rollback(base::Error{"outbox: no such event of the record"});
      st.bindNull(2);
      st.bindInt(3, saved.eventIDs[static_cast<std::size_t>(delivery.event)]);
    }
    st.bindInt(4, unixMillisNow());
    if (auto done = st.run(); !done) return rollback(std::move(done.error()));
  }
  // Runs inside the frame, so a failure to list the keys undoes the record too.
  if (w.catalog)
    if (auto listed = w.catalog->noteRecord(db_, recordID, imei, io, keyOf); !listed)
      return rollback(std::move(listed.error()));

  if (auto committed = closeFrame(); !committed) return rollback(std::move(committed.error()));
  // Told after closeFrame has succeeded. In a group that is just the savepoint's release; the
  // outcome of the whole group reaches the catalog through endGroup.
  if (w.catalog) w.catalog->committed();
  return saved;
}

// Supplies the two item-specific parts of saveRecordRows: one binds key and value to parameters 2
// and 3, the other gives the key's text for the catalog. Both must yield the same key text, or the
// catalog would list keys that the IO rows do not hold.
base::Result<SavedRecord> SQLiteStore::SaveRecord(std::int64_t rawID, std::string_view imei,
                                                  const DecodedRecordView& record, std::span<const NewEvent> events,
                                                  std::span<const NewDelivery> deliveries) {
  // An integer bound to the TEXT columns io_key and value is stored as its
  // decimal text (the columns' affinity), the same text a Record carries.
  // Texts made here (hex, unsigned values past INT64_MAX) live in `scratch`
  // until their row is written.
  std::string scratch;
  return saveRecordRows(rawID, imei, record.fields, record.io, [&scratch](sqlite::Statement& st, const IOItem& item) {
    if (item.keyIsID)
      st.bindInt(2, item.id);
    else
      st.bindTextInPlace(2, item.key);
    switch (item.kind) {
      case IOItem::Kind::Signed: st.bindInt(3, item.signedValue()); break;
      case IOItem::Kind::Unsigned:
        // 9223372036854775807 still fits a signed integer. One more would turn negative in the
        // cast, so it falls through and is written as text.
        if (item.number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          st.bindInt(3, static_cast<std::int64_t>(item.number));
          break;
        }
        [[fallthrough]];
      case IOItem::Kind::Bytes:
        // appendIOValueText adds to the string, so the previous item's text has to go first. That
        // is allowed here because its row was reset before this item is bound.
        scratch.clear();
        appendIOValueText(scratch, item);
        st.bindTextInPlace(3, scratch);
        break;
      case IOItem::Kind::Text: st.bindTextInPlace(3, item.text); break;
    }
  }, [](const IOItem& item, char* buffer) -> std::string_view {
    if (!item.keyIsID) return item.key;
    // The caller's buffer needs room for 8 characters. The view returned points into it and holds
    // until the buffer is reused; to_chars writes no terminator, so the length comes from the end
    // pointer, 3 for id 239.
    const auto end = std::to_chars(buffer, buffer + 8, item.id).ptr;  // as SQLite writes the bound integer
    return {buffer, static_cast<std::size_t>(end - buffer)};
  }, events, deliveries);
}

}  // namespace rovelog
