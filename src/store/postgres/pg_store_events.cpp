// The PostgreSQL store's events, with the statements of SQLite's
// (store/shared_sql.hpp, store/event_columns.hpp).
#include <string>
#include <utility>
#include <variant>

#include "store/event_columns.hpp"
#include "store/record_columns.hpp"
#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"
#include "store/postgres/pg_store_rows.hpp"

namespace rovelog {

using pg::Connection;
using pg::Params;
using pg::Rows;

namespace {

Params& addFilter(Params& p, const EventFilterSQL& f) {
  for (const auto& param : f.params) {
    if (const auto* text = std::get_if<std::string_view>(&param))
      p.text(*text);
    else
      p.int8(std::get<std::int64_t>(param));
  }
  return p;
}

}  // namespace

base::Result<std::optional<StoredEvent>> PgStore::SaveOfflineEvent(std::string_view imei, const NewEvent& event,
                                                                   std::int64_t lastRecordID,
                                                                   std::span<const std::string> targets) {
  static const std::string kInsert = std::string(sql::kInsertOfflineEvent) + " RETURNING id";
  const std::string createdAt = formatTimestamp(UtcTime::now());
  std::optional<StoredEvent> stored;
  auto done = inTransaction([&](Connection& conn) -> base::Result<bool> {
    Params lock;
    if (auto locked = conn.exec(pg::sql::kLockDeviceEvents, lock.text(imei)); !locked)
      return base::fail(std::move(locked.error()));
    Params p;
    p.text(imei).int8(event.ts).text(event.details).text(createdAt).int8(lastRecordID);
    auto inserted = conn.exec(kInsert.c_str(), p);
    if (!inserted) return base::fail(std::move(inserted.error()));
    if (inserted->count() != 1) return true;
    stored = StoredEvent{inserted->integer(0, 0), std::string(imei), std::nullopt, event.ts,
                         std::string(kOfflineEventType), event.details, createdAt};
    for (const std::string& target : targets) {
      Params d;
      d.text(target).int8(std::optional<std::int64_t>()).int8(stored->id).int8(unixMillisNow());
      if (auto queued = conn.exec(sql::kInsertDelivery, d); !queued) return base::fail(std::move(queued.error()));
    }
    return true;
  });
  if (!done) return base::fail(std::move(done.error()));
  return stored;
}

base::Result<std::vector<StoredEvent>> PgStore::Events(const EventQuery& query) {
  const EventFilterSQL filter = eventFilterSQL(query);
  const std::string text = eventsSQL(filter);
  Params p;
  pg::addLimit(addFilter(p, filter), query.limit).int8(query.offset < 0 ? 0 : query.offset);
  using Read = base::Result<std::vector<StoredEvent>>;
  return this->query(text.c_str(), p, [](const Rows& rows, Connection&) -> Read {
    std::vector<StoredEvent> events;
    events.reserve(static_cast<std::size_t>(rows.count()));
    for (int i = 0; i < rows.count(); ++i) events.push_back(readEventColumns(pg::RowColumns{rows, i}));
    return events;
  });
}

base::Result<std::int64_t> PgStore::CountEvents(const EventQuery& query) {
  const EventFilterSQL filter = eventFilterSQL(query);
  const std::string text = countEventsSQL(filter);
  Params p;
  return this->query(text.c_str(), addFilter(p, filter), [](const Rows& rows, Connection&) {
    return base::Result<std::int64_t>(rows.integer(0, 0));
  });
}

base::Result<DeviceEventOrigin> PgStore::EventOrigin(std::string_view imei) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  Connection& db = **conn;
  // One snapshot for the three reads, so that they tell of the same moment.
  if (auto begun = db.script("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"); !begun)
    return base::fail(std::move(begun.error()));  // a failure leaves the transaction open: the lease rolls it back
  Params p;
  p.text(imei);
  DeviceEventOrigin origin;
  auto newest = db.exec(sql::kNewestRecordOfDevice, p);
  if (!newest) return base::fail(std::move(newest.error()));
  if (newest->count() > 0) {
    ScannedRecord& record = origin.newest.emplace();
    readRecordColumns(pg::RowColumns{*newest, 0}, record);
    if (auto io = pg::readRecordsIO(db, {{record.recordID, &record.record.IO}}); !io)
      return base::fail(std::move(io.error()));
    auto last = db.exec(sql::kLastRecordOfDevice, p);
    if (!last) return base::fail(std::move(last.error()));
    if (last->count() > 0) {
      origin.lastRecordID = last->integer(0, 0);
      origin.lastReceivedAt = std::string(last->bytes(0, 1));
    }
    auto presence = db.exec(sql::kLastPresenceEvent, p);
    if (!presence) return base::fail(std::move(presence.error()));
    origin.offline = presence->count() > 0 && presence->bytes(0, 0) == kOfflineEventType;
  }
  if (auto ended = db.script("COMMIT"); !ended) return base::fail(std::move(ended.error()));
  return origin;
}

}  // namespace rovelog
