// The PostgreSQL store's write path: a publish, its records with their IO
// values and events, the mark that it was decoded.
#include <string>
#include <utility>
#include <vector>

#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"

namespace rovelog {

using pg::Params;

// The new id is read from the row that the insert itself returns, so no second query is needed.
base::Result<std::int64_t> PgStore::SaveRaw(std::string_view topic, std::string_view imei, std::string_view payload) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  const std::string receivedAt = formatTimestamp(UtcTime::now());
  Params p;
  p.text(receivedAt).text(topic).text(imei).bytea(payload);
  auto rows = (*conn)->run(pg::sql::kInsertRaw, p);
  if (!rows) return base::fail(std::move(rows.error()));
  return rows->integer(0, 0);
}

// Runs one statement, or two when there are deliveries: the outbox rows need the record and event
// ids that the first one returns. The views in `keys`, `values` and `events` must stay valid until
// then.
base::Result<SavedRecord> PgStore::insertRecord(std::int64_t rawID, std::string_view imei, const RecordFields& record,
                                                const std::vector<std::string_view>& keys,
                                                const std::vector<std::string_view>& values,
                                                std::span<const NewEvent> events,
                                                std::span<const NewDelivery> deliveries) {
  // This one lease serves every statement below, since a transaction belongs to its connection.
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  // With outbox rows the record's statement and theirs share a transaction;
  // a failure leaves it open, and the pool's lease rolls it back.
  if (!deliveries.empty())
    if (auto begun = (*conn)->script("BEGIN"); !begun) return base::fail(std::move(begun.error()));
  const std::string receivedAt = formatTimestamp(UtcTime::now());
  // Both insert statements take these 14 parameters in this order; the one with events adds its
  // three arrays as $15 to $17.
  Params p;
  p.int8(rawID).text(imei).int8(record.TS).text(receivedAt);
  p.float8(record.Lat).float8(record.Lon).float8(record.Alt).float8(record.Angle).float8(record.Speed);
  p.int8(record.Sats).int8(record.Event).int8(record.Priority);
  p.byteaArray(keys).byteaArray(values);
  SavedRecord saved{0, {}, receivedAt};
  // Most records cause no event: they keep the statement without the events.
  if (events.empty()) {
    auto inserted = (*conn)->run(pg::sql::kInsertRecord, p);
    if (!inserted) return base::fail(std::move(inserted.error()));
    saved.recordID = inserted->integer(0, 0);
  } else {
    // Three parallel arrays: element i of each describes event i, so they must grow together.
    std::vector<std::int64_t> stamps;
    std::vector<std::string_view> types;
    std::vector<std::string_view> details;
    for (const NewEvent& event : events) {
      stamps.push_back(event.ts);
      types.push_back(event.type);
      details.push_back(event.details);
    }
    p.int8Array(stamps).textArray(types).textArray(details);
    auto inserted = (*conn)->run(pg::sql::kInsertRecordWithEvents, p);
    if (!inserted) return base::fail(std::move(inserted.error()));
    saved.recordID = inserted->integer(0, 0);
    // One row comes back per event, with the record's id repeated in column 0. Deliveries name an
    // event by its position, so these ids have to stand in the order of `events`.
    for (int i = 0; i < inserted->count(); ++i) saved.eventIDs.push_back(inserted->integer(i, 1));
  }
  // No transaction was opened in this case, so there is nothing to commit.
  if (deliveries.empty()) return saved;
  std::vector<std::string_view> targets;
  std::vector<std::int64_t> recordIDs;
  std::vector<std::int64_t> eventIDs;
  for (const NewDelivery& delivery : deliveries) {
    targets.push_back(delivery.target);
    // A negative index means the delivery carries the record itself, not one of its events.
    const bool ofRecord = delivery.event < 0;
    // With two events, 0 and 1 pass and 2 is refused. Returning here skips the COMMIT, so the
    // record already inserted is given up as well.
    if (!ofRecord && static_cast<std::size_t>(delivery.event) >= saved.eventIDs.size())
      return base::fail(base::Error{"outbox: no such event of the record"});
    // The id that does not apply is filled with 0, which keeps the arrays equally long. With event
    // ids 40 and 41, a delivery of event 1 adds 0 here and 41 below.
    recordIDs.push_back(ofRecord ? saved.recordID : 0);
    eventIDs.push_back(ofRecord ? 0 : saved.eventIDs[static_cast<std::size_t>(delivery.event)]);
  }
  Params q;
  q.textArray(targets).int8Array(recordIDs).int8Array(eventIDs).int8(unixMillisNow());
  if (auto queued = (*conn)->run(pg::sql::kInsertDeliveries, q); !queued) return base::fail(std::move(queued.error()));
  // The ids are handed out only after the commit has succeeded; before that they could still be
  // rolled back.
  if (auto committed = (*conn)->script("COMMIT"); !committed) return base::fail(std::move(committed.error()));
  return saved;
}

// Writes the IO items out as text and passes views of it to insertRecord, so `texts` has to live
// until that call returns.
base::Result<SavedRecord> PgStore::SaveRecord(std::int64_t rawID, std::string_view imei,
                                              const DecodedRecordView& record, std::span<const NewEvent> events,
                                              std::span<const NewDelivery> deliveries) {
  // The columns hold text: numbers and bytes are written out here, all into
  // one buffer whose views are taken once it has stopped growing.
  std::string texts;
  // Two offsets per item, the end of its key and the end of its value. Offsets stay right when the
  // buffer reallocates, which views into it would not.
  std::vector<std::size_t> ends;
  ends.reserve(record.io.size() * 2);
  for (const IOItem& item : record.io) {
    appendIOKeyText(texts, item);
    ends.push_back(texts.size());
    appendIOValueText(texts, item);
    ends.push_back(texts.size());
  }
  std::vector<std::string_view> keys;
  std::vector<std::string_view> values;
  keys.reserve(record.io.size());
  values.reserve(record.io.size());
  const std::string_view all = texts;
  // If the texts are 66, 12500, 67 and 4100, the ends are 2, 7, 9 and 13: the first pass cuts out
  // 0 to 2 and 2 to 7, then the second starts at 7.
  for (std::size_t i = 0, start = 0; i < ends.size(); i += 2) {
    keys.push_back(all.substr(start, ends[i] - start));
    values.push_back(all.substr(ends[i], ends[i + 1] - ends[i]));
    start = ends[i + 1];
  }
  return insertRecord(rawID, imei, record.fields, keys, values, events, deliveries);
}

// Only a failed statement counts as an error; how many rows it changed is not looked at.
base::Status PgStore::MarkParsed(std::int64_t id) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  Params p;
  p.int8(id);
  auto done = (*conn)->run(pg::sql::kMarkParsed, p);
  if (!done) return base::fail(std::move(done.error()));
  return {};
}

}  // namespace rovelog
