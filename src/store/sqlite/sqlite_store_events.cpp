// The SQLite store's events: offline events, the reads of the events table
// and what the event rules of a device start from.
#include <string>
#include <utility>
#include <variant>

#include "store/event_columns.hpp"
#include "store/record_columns.hpp"
#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/sqlite_store_rows.hpp"

namespace rovelog {
namespace {

using sqlite::Statement;

// Binds the filter's values by position from 1, in the order of f.params, so the SQL text built
// from the same filter must have its placeholders in that order. With two params it fills 1 and 2,
// and whatever follows the filter has to start at 3.
void bindFilter(Statement& st, const EventFilterSQL& f) {
  int index = 1;
  for (const auto& param : f.params) {
    if (const auto* text = std::get_if<std::string_view>(&param))
      st.bindText(index++, *text);
    else
      st.bindInt(index++, std::get<std::int64_t>(param));
  }
}

// A file opened for reading only that was made before events existed has
// none; any other failure stands.
template <class T>
base::Result<T> orNoneWithoutTable(sqlite::Connection& db, base::Result<T> read, T none) {
  if (read) return read;
  auto table = sqlite::withStatement(db, sql::kHasEvents, [](Statement& st) { return st.step(); });
  // The failure becomes the empty value only if the check itself succeeded and gave no row. If the
  // table is there, or the check fails too, the caller gets the original error.
  if (table && !*table) return none;
  return read;
}

}  // namespace

// Returns the stored event, or nullopt when the insert statement wrote no row, which is not an
// error. The event and one delivery for each target are written in the same transaction, so a
// failure on any target fails the whole call.
base::Result<std::optional<StoredEvent>> SQLiteStore::SaveOfflineEvent(std::string_view imei, const NewEvent& event,
                                                                       std::int64_t lastRecordID,
                                                                       std::span<const std::string> targets) {
  // Taken once, so that the row and the returned event carry the same text.
  const std::string createdAt = formatTimestamp(UtcTime::now());
  std::optional<StoredEvent> stored;
  // Under BEGIN IMMEDIATE: another process that writes the file waits for
  // the check and the insert together.
  auto done = writeTransaction([&]() -> base::Result<bool> {
    auto inserted = sqlite::withStatement(db_, sql::kInsertOfflineEvent, [&](Statement& st) -> base::Status {
      st.bindText(1, imei);
      st.bindInt(2, event.ts);
      st.bindText(3, event.details);
      st.bindText(4, createdAt);
      st.bindInt(5, lastRecordID);
      return st.run();
    });
    if (!inserted) return base::fail(std::move(inserted.error()));
    // The insert can run without writing a row. Then there is no new id to refer to, so no
    // delivery is queued and stored stays empty.
    if (db_.changes() != 1) return true;
    // The row id has to be read before the loop below: each delivery inserted there replaces the
    // connection's last insert id.
    stored = StoredEvent{db_.lastInsertRowid(), std::string(imei), std::nullopt, event.ts,
                         std::string(kOfflineEventType), event.details, createdAt};
    for (const std::string& target : targets) {
      auto queued = sqlite::withStatement(db_, sql::kInsertDelivery, [&](Statement& st) -> base::Status {
        st.bindText(1, target);
        // A delivery refers to a record or to an event. This one has no record, so parameter 2 is
        // null and parameter 3 carries the event's id.
        st.bindNull(2);
        st.bindInt(3, stored->id);
        st.bindInt(4, unixMillisNow());
        return st.run();
      });
      if (!queued) return base::fail(std::move(queued.error()));
    }
    return true;
  });
  if (!done) return base::fail(std::move(done.error()));
  return stored;
}

// The filter is turned into SQL before the turn is taken, so the lock is held only for the
// database work.
base::Result<std::vector<StoredEvent>> SQLiteStore::Events(const EventQuery& query) {
  const EventFilterSQL filter = eventFilterSQL(query);
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  using Read = base::Result<std::vector<StoredEvent>>;
  auto read = sqlite::withStatement(db_, eventsSQL(filter), [&](Statement& st) -> Read {
    bindFilter(st, filter);
    // Limit and offset come after the filter's own values, so their positions shift with the
    // number of filters in use.
    st.bindInt(filter.next(), query.limit);
    // A negative offset counts as 0: -5 starts at the first event, just as 0 does.
    st.bindInt(filter.next() + 1, query.offset < 0 ? 0 : query.offset);
    std::vector<StoredEvent> events;
    auto listed = st.forEachRow(
        [&events](const Statement& row) { events.push_back(readEventColumns(sqlite::StatementColumns{row})); });
    if (!listed) return base::fail(std::move(listed.error()));
    return events;
  });
  return orNoneWithoutTable(db_, std::move(read), std::vector<StoredEvent>{});
}

// Uses the same filter as Events but binds no limit or offset, so the count covers all matches and
// not one page.
base::Result<std::int64_t> SQLiteStore::CountEvents(const EventQuery& query) {
  const EventFilterSQL filter = eventFilterSQL(query);
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  auto count = sqlite::withStatement(db_, countEventsSQL(filter), [&](Statement& st) -> base::Result<std::int64_t> {
    bindFilter(st, filter);
    auto row = st.firstRow([](const Statement& r) { return r.columnInt(0); });
    if (!row) return base::fail(std::move(row.error()));
    return row->value_or(0);
  });
  return orNoneWithoutTable(db_, std::move(count), std::int64_t{0});
}

// Gathers the origin in up to four reads under one read turn: the newest record, its IO values,
// the last record's id and reception time, and the last presence event. A device without records
// gets a default origin after the first read.
base::Result<DeviceEventOrigin> SQLiteStore::EventOrigin(std::string_view imei) {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  DeviceEventOrigin origin;
  auto newest = sqlite::withStatement(db_, sql::kNewestRecordOfDevice, [&](Statement& st) {
    st.bindText(1, imei);
    return st.firstRow([](const Statement& row) {
      ScannedRecord record;
      readRecordColumns(sqlite::StatementColumns{row}, record);
      return record;
    });
  });
  if (!newest) return base::fail(std::move(newest.error()));
  if (!*newest) return origin;  // no records: nothing to start from
  origin.newest = std::move(**newest);
  {
    auto io = db_.prepare(sql::kRecordIO);
    if (!io) return base::fail(std::move(io.error()));
    if (auto read = sqlite::readRecordIO(*io, origin.newest->recordID, origin.newest->record.IO); !read)
      return base::fail(std::move(read.error()));
  }
  auto last = sqlite::withStatement(db_, sql::kLastRecordOfDevice, [&](Statement& st) -> base::Status {
    st.bindText(1, imei);
    // The values go straight into origin; the returned true only gives firstRow something to hold.
    // Without a row the defaults of origin stay.
    auto row = st.firstRow([&origin](const Statement& r) {
      origin.lastRecordID = r.columnInt(0);
      origin.lastReceivedAt = r.columnText(1);
      return true;
    });
    if (!row) return base::fail(std::move(row.error()));
    return {};
  });
  if (!last) return base::fail(std::move(last.error()));
  auto presence = sqlite::withStatement(db_, sql::kLastPresenceEvent, [&](Statement& st) {
    st.bindText(1, imei);
    return st.firstRow([](const Statement& row) { return row.columnText(0); });
  });
  presence = orNoneWithoutTable(db_, std::move(presence), std::optional<std::string>());
  if (!presence) return base::fail(std::move(presence.error()));
  // True only if there is a presence event and its type is the offline one. No event, or one of
  // another type, gives false.
  origin.offline = *presence && **presence == kOfflineEventType;
  return origin;
}

}  // namespace rovelog
