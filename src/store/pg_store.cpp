/*
 * Writes raw messages, decoded records and their IO values to PostgreSQL and reads them back.
 * Writes and short reads borrow a connection from pool_ for one call and bind their parameters in
 * the order of the statement's $1, $2 and so on. Scans and read sessions take theirs from a second
 * pool, sessions_, and keep it inside one transaction, so that a long read takes no connection
 * away from the writers. Lists fetch their IO values with a second statement, while scanRecords
 * gets them in the same rows as the records, batch by batch through a cursor.
 */
#include "store/pg_store.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "store/pg_sql.hpp"

namespace rovelog {
namespace {

using pg::Params;
using pg::Rows;

// The reception time of a row: the text SQLite's store writes; of `before`
// only the whole seconds count.
std::string secondsPrefix(const UtcTime& t) {
  // Nineteen characters reach to the end of the seconds: 10 for the date, 1 for the separator and
  // 8 for the time.
  constexpr std::size_t kPrefix = 19;
  return formatTimestamp(UtcTime{t.seconds, 0}).substr(0, kPrefix);
}

// The device filter: NULL admits every device.
Params& addDevice(Params& p, std::string_view imei) { return imei.empty() ? p.null(pg::Type::Text) : p.text(imei); }

// The IO values of the records `ids`, each handed to `into(id)`.
template <class Into>
base::Status readRecordsIO(pg::Connection& conn, const std::vector<std::int64_t>& ids, Into into) {
  // Without ids there is nothing to ask for, so the statement is saved.
  if (ids.empty()) return {};
  Params p;
  p.int8Array(ids);
  auto rows = conn.exec(pg::sql::kRecordsIO, p);
  if (!rows) return base::fail(std::move(rows.error()));
  for (int i = 0; i < rows->count(); ++i) {
    // `into` may return null for an id it does not know, whose values are then skipped. If a key
    // comes twice for a record, the later row's value stays.
    std::map<std::string, std::string>* io = into(rows->integer(i, 0));
    if (io) io->insert_or_assign(std::string(rows->bytes(i, 1)), std::string(rows->bytes(i, 2)));
  }
  return {};
}

// Columns 0 to 11 as the scans and RecordByID select them, IO values cleared.
void readRecordRow(const Rows& rows, int i, ScannedRecord& row) {
  row.recordID = rows.integer(i, 0);
  row.rawID = rows.integer(i, 1);
  row.IMEI.assign(rows.bytes(i, 2));
  Record& r = row.record;
  // A NULL time would read as 0, whereas the optional fields below keep NULL apart from 0.
  r.TS = rows.integer(i, 3);
  r.Lat = rows.optionalFloat8(i, 4);
  r.Lon = rows.optionalFloat8(i, 5);
  r.Alt = rows.optionalFloat8(i, 6);
  r.Angle = rows.optionalFloat8(i, 7);
  r.Speed = rows.optionalFloat8(i, 8);
  r.Sats = rows.optionalInteger(i, 9);
  r.Event = rows.optionalInteger(i, 10);
  r.Priority = rows.optionalInteger(i, 11);
  // scanRecords fills the same ScannedRecord again for each record, so the previous record's
  // values must go before new ones are added.
  r.IO.clear();
}

base::Result<std::vector<std::string>> readTexts(const Rows& rows) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(rows.count()));
  for (int i = 0; i < rows.count(); ++i) texts.emplace_back(rows.bytes(i, 0));
  return texts;
}

// Binds $1 to $3: the device, then the start and the end of the range in milliseconds. Statements
// with more parameters add them afterwards, as scanRecords does with its IO key.
Params& addRange(Params& p, const RecordScan& scan) {
  addDevice(p, scan.imei);
  p.int8(scan.fromMs);
  return p.int8(scan.toMs);
}

}  // namespace

base::Result<std::shared_ptr<Store>> OpenPgStore(const std::string& uri, int poolSize) {
  auto pool = std::make_shared<pg::Pool>(uri, poolSize);
  {
    // The first connection is made here, so an unreachable server fails the opening and not the
    // first write. The block ends the lease, which puts the connection back into the pool for the
    // store to use.
    auto conn = pool->acquire();
    if (!conn) return base::fail(std::move(conn.error()));
    if (auto made = (*conn)->script(pg::sql::kSchema); !made) {
      std::string text = "schema: " + made.error().message;
      return base::fail(base::Error::wrap(std::move(text), std::move(made.error())));
    }
  }
  // The pool for sessions has the same size but connects only when the first session is opened, so
  // a store can hold up to twice poolSize connections.
  return std::make_shared<PgStore>(std::move(pool), std::make_shared<pg::Pool>(uri, poolSize));
}

PgStore::~PgStore() { static_cast<void>(Close()); }

// Connections still lent out, such as that of an open ReadSession, go on working and end when they
// come back; their lease keeps the pool alive. Calling this before the destructor does no harm,
// since a pool may be closed twice.
base::Status PgStore::Close() {
  pool_->close();
  sessions_->close();
  return {};
}

base::Result<std::int64_t> PgStore::SaveRaw(std::string_view topic, std::string_view imei, std::string_view payload) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  // Held in a named variable because Params only points at the text, which must live until run has
  // sent it.
  const std::string receivedAt = formatTimestamp(UtcTime::now());
  Params p;
  p.text(receivedAt).text(topic).text(imei).bytea(payload);
  auto rows = (*conn)->run(pg::sql::kInsertRaw, p);
  if (!rows) return base::fail(std::move(rows.error()));
  return rows->integer(0, 0);
}

// The record and its IO values go to the server in one statement, so either all of it is stored or
// nothing. Both lists must have the same length: keys[i] belongs to values[i].
base::Status PgStore::insertRecord(std::int64_t rawID, std::string_view imei, const RecordFields& record,
                                   const std::vector<std::string_view>& keys,
                                   const std::vector<std::string_view>& values) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  const std::string receivedAt = formatTimestamp(UtcTime::now());
  Params p;
  p.int8(rawID).text(imei).int8(record.TS).text(receivedAt);
  p.float8(record.Lat).float8(record.Lon).float8(record.Alt).float8(record.Angle).float8(record.Speed);
  p.int8(record.Sats).int8(record.Event).int8(record.Priority);
  // Keys and values travel as bytea because a text parameter is refused when it holds a zero byte
  // or bytes that are invalid in the connection's encoding.
  p.byteaArray(keys).byteaArray(values);
  auto done = (*conn)->run(pg::sql::kInsertRecord, p);
  if (!done) return base::fail(std::move(done.error()));
  return {};
}

base::Status PgStore::SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record) {
  // The views point into the record's own map, which stays unchanged until insertRecord returns.
  std::vector<std::string_view> keys;
  std::vector<std::string_view> values;
  keys.reserve(record.IO.size());
  values.reserve(record.IO.size());
  for (const auto& [key, value] : record.IO) {
    keys.push_back(key);
    values.push_back(value);
  }
  return insertRecord(rawID, imei, record, keys, values);
}

base::Status PgStore::SaveRecord(std::int64_t rawID, std::string_view imei, const DecodedRecordView& record) {
  // The columns hold text: numbers and bytes are written out here, all into
  // one buffer whose views are taken once it has stopped growing.
  std::string texts;
  // Holds two end offsets per item, first the key's and then the value's. Offsets stay right when
  // the buffer moves as it grows, which views would not.
  std::vector<std::size_t> ends;
  ends.reserve(record.io.size() * 2);
  for (const IoItem& item : record.io) {
    appendIoKeyText(texts, item);
    ends.push_back(texts.size());
    appendIoValueText(texts, item);
    ends.push_back(texts.size());
  }
  std::vector<std::string_view> keys;
  std::vector<std::string_view> values;
  keys.reserve(record.io.size());
  values.reserve(record.io.size());
  const std::string_view all = texts;
  // With the keys "21" and "239" and the values "4" and "1" the buffer is "2142391" and the ends
  // are 2, 3, 6, 7. The first pass cuts out "21" and "4" and moves start to 3, the second cuts out
  // "239" and "1".
  for (std::size_t i = 0, start = 0; i < ends.size(); i += 2) {
    keys.push_back(all.substr(start, ends[i] - start));
    values.push_back(all.substr(ends[i], ends[i + 1] - ends[i]));
    start = ends[i + 1];
  }
  return insertRecord(rawID, imei, record.fields, keys, values);
}

base::Status PgStore::MarkParsed(std::int64_t id) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  Params p;
  p.int8(id);
  auto done = (*conn)->run(pg::sql::kMarkParsed, p);
  if (!done) return base::fail(std::move(done.error()));
  return {};
}

base::Result<PruneBatch> PgStore::PruneOldest(const UtcTime& before, std::int64_t maxMessages) {
  auto conn = pool_->acquire();
  // The clock starts once the wait for a connection is over, so that `held` covers the deletion
  // alone.
  const auto start = std::chrono::steady_clock::now();
  if (!conn) return base::fail(std::move(conn.error()));
  PruneBatch batch;
  // With no message allowed the batch stays empty and no transaction is begun.
  if (maxMessages <= 0) return batch;
  const std::string bound = secondsPrefix(before);
  pg::Connection& db = **conn;
  // A failure leaves the transaction open: the lease rolls it back.
  if (auto begun = db.script("BEGIN"); !begun) return base::fail(std::move(begun.error()));

  Params oldest;
  oldest.text(bound).int8(maxMessages);
  auto rows = db.exec(pg::sql::kOldestMessages, oldest);
  if (!rows) return base::fail(std::move(rows.error()));
  std::int64_t lastID = 0;
  std::int64_t old = 0;
  for (int i = 0; i < rows->count(); ++i) {
    // Column 1 is a boolean, which the binary format sends as one byte, 1 for true. The run must
    // end at the first false, even if old messages follow, because the deletes below are told only
    // the last id and not each single one.
    if (rows->bytes(i, 1) != std::string_view("\1", 1)) break;  // the first young one ends the run
    lastID = rows->integer(i, 0);
    ++old;
  }
  // A full batch means that more may be waiting: with a limit of 500, finding 500 old messages
  // sets it and finding 499 does not.
  batch.more = old == maxMessages;

  if (old > 0) {
    // The order runs from the IO values over the records to the messages, so that what belongs to
    // a row goes before the row itself. All three get the same last id, and each count goes into
    // its own field of the batch.
    const std::pair<const char*, std::int64_t*> deletes[] = {
        {pg::sql::kPruneIO, &batch.ioValues},
        {pg::sql::kPruneRecords, &batch.records},
        {pg::sql::kPruneRaw, &batch.messages},
    };
    for (const auto& [text, count] : deletes) {
      Params p;
      p.int8(lastID);
      auto done = db.exec(text, p);
      if (!done) return base::fail(std::move(done.error()));
      *count = done->affected();
    }
  }
  // Reached with nothing to delete as well, so that the transaction begun above is ended in either
  // case.
  if (auto committed = db.script("COMMIT"); !committed) return base::fail(std::move(committed.error()));
  batch.held = std::chrono::steady_clock::now() - start;
  // Asked while this call still holds its connection, so it tells whether others are queueing for
  // one at this moment.
  batch.waitedFor = pool_->waiting() > 0;
  return batch;
}

base::Result<std::optional<std::string>> PgStore::OldestReceivedAt() {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  auto rows = (*conn)->exec(pg::sql::kOldestReceivedAt);
  if (!rows) return base::fail(std::move(rows.error()));
  // No row gives an empty optional, which is not an error.
  if (rows->count() == 0) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(rows->bytes(0, 0))};
}

base::Result<std::vector<WebMessage>> PgStore::RecentMessages(std::string_view imei, std::int64_t limit,
                                                              std::int64_t offset) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  Params p;
  addDevice(p, imei);
  // A negative limit sets no bound (LIMIT NULL), a negative offset counts as 0, as on SQLite.
  if (limit < 0) {
    p.null(pg::Type::Int8);
  } else {
    p.int8(limit);
  }
  p.int8(std::max<std::int64_t>(offset, 0));
  auto rows = (*conn)->exec(pg::sql::kRecentMessages, p);
  if (!rows) return base::fail(std::move(rows.error()));

  // Given its full size at once, because byFirstRecord keeps pointers to the elements and growing
  // the vector would move them.
  std::vector<WebMessage> messages(static_cast<std::size_t>(rows->count()));
  std::vector<std::int64_t> firstRecords;
  std::unordered_map<std::int64_t, WebMessage*> byFirstRecord;
  for (int i = 0; i < rows->count(); ++i) {
    WebMessage& m = messages[static_cast<std::size_t>(i)];
    m.ID = rows->integer(i, 0);
    // A time that cannot be parsed becomes the default UtcTime, so one odd row does not fail the
    // whole list.
    m.ReceivedAt = parseRfc3339(rows->bytes(i, 1)).value_or(UtcTime{});
    m.Topic = rows->bytes(i, 2);
    m.IMEI = rows->bytes(i, 3);
    m.Payload = rows->bytes(i, 4);
    m.Parsed = rows->integer(i, 5) != 0;
    // Column 10 is the record's id. Where it is NULL the message has no record, so the device's
    // time, position, speed and IO values stay unset.
    if (rows->isNull(i, 10)) continue;
    m.DeviceTS = rows->optionalInteger(i, 6);
    const auto lat = rows->optionalFloat8(i, 7);
    const auto lon = rows->optionalFloat8(i, 8);
    // A position is taken over only as a pair: a latitude without a longitude leaves both unset.
    if (lat && lon) {
      m.Lat = lat;
      m.Lon = lon;
    }
    m.Speed = rows->optionalFloat8(i, 9);
    const std::int64_t recordID = rows->integer(i, 10);
    firstRecords.push_back(recordID);
    byFirstRecord.emplace(recordID, &m);
  }
  // This runs on the connection already held; acquiring a second one here could wait forever in a
  // pool of one. Without any record ids it does nothing.
  auto io = readRecordsIO(**conn, firstRecords, [&byFirstRecord](std::int64_t id) {
    const auto found = byFirstRecord.find(id);
    return found == byFirstRecord.end() ? nullptr : &found->second->IO;
  });
  if (!io) return base::fail(std::move(io.error()));
  return messages;
}

base::Result<std::int64_t> PgStore::CountMessages(std::string_view imei) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  Params p;
  addDevice(p, imei);
  auto rows = (*conn)->exec(pg::sql::kCountMessages, p);
  if (!rows) return base::fail(std::move(rows.error()));
  return rows->integer(0, 0);
}

base::Result<std::vector<std::string>> PgStore::KnownIMEIs() {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  auto rows = (*conn)->exec(pg::sql::kKnownIMEIs);
  if (!rows) return base::fail(std::move(rows.error()));
  return readTexts(*rows);
}

base::Result<std::optional<std::string>> PgStore::MessagePayload(std::int64_t id) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  Params p;
  p.int8(id);
  auto rows = (*conn)->exec(pg::sql::kMessagePayload, p);
  if (!rows) return base::fail(std::move(rows.error()));
  // An unknown id gives an empty optional, while a message stored with an empty payload gives an
  // empty string.
  if (rows->count() == 0) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(rows->bytes(0, 0))};
}

base::Result<std::vector<DumpRow>> PgStore::RecentRecords(std::int64_t n) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  Params p;
  // As in RecentMessages, a negative number is sent as NULL and sets no bound.
  if (n < 0) {
    p.null(pg::Type::Int8);
  } else {
    p.int8(n);
  }
  auto rows = (*conn)->exec(pg::sql::kRecentRecords, p);
  if (!rows) return base::fail(std::move(rows.error()));
  // Must not grow after this, since byID points at its elements while the IO values are filled in.
  std::vector<DumpRow> records(static_cast<std::size_t>(rows->count()));
  std::vector<std::int64_t> ids;
  std::unordered_map<std::int64_t, DumpRow*> byID;
  for (int i = 0; i < rows->count(); ++i) {
    DumpRow& r = records[static_cast<std::size_t>(i)];
    r.ID = rows->integer(i, 0);
    r.IMEI = rows->bytes(i, 1);
    r.TS = rows->integer(i, 2);
    r.Lat = rows->optionalFloat8(i, 3);
    r.Lon = rows->optionalFloat8(i, 4);
    r.Speed = rows->optionalFloat8(i, 5);
    r.Event = rows->optionalInteger(i, 6);
    ids.push_back(r.ID);
    byID.emplace(r.ID, &r);
  }
  auto io = readRecordsIO(**conn, ids, [&byID](std::int64_t id) {
    const auto found = byID.find(id);
    return found == byID.end() ? nullptr : &found->second->IO;
  });
  if (!io) return base::fail(std::move(io.error()));
  return records;
}

base::Result<std::optional<ScannedRecord>> PgStore::RecordByID(std::int64_t id) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  Params p;
  p.int8(id);
  auto rows = (*conn)->exec(pg::sql::kRecordByID, p);
  if (!rows) return base::fail(std::move(rows.error()));
  if (rows->count() == 0) return std::optional<ScannedRecord>();
  ScannedRecord row;
  readRecordRow(*rows, 0, row);
  // With a single id in the list, all rows belong to this record, so the callback need not look at
  // the id.
  auto io = readRecordsIO(**conn, {id}, [&row](std::int64_t) { return &row.record.IO; });
  if (!io) return base::fail(std::move(io.error()));
  return std::optional<ScannedRecord>(std::move(row));
}

base::Status PgStore::ScanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) {
  // The session lives until the scan ends, so `visit` may call store methods that use pool_.
  // Opening another session or scan from it takes one more connection of sessions_ and waits
  // forever if all of them are lent to callers that wait in the same way.
  auto session = OpenReadSession();
  if (!session) return base::fail(std::move(session.error()));
  return session->scanRecords(scan, visit);
}

base::Result<ReadSession> PgStore::OpenReadSession() { return PgReadSession::begin(sessions_); }

base::Status PgStore::Ping(std::chrono::steady_clock::time_point deadline) {
  // The outer optional is empty when no connection came free in time; an error inside it means
  // that the pool is closed or the connect failed. The query then gets only what is left until the
  // same deadline.
  auto conn = pool_->acquireUntil(deadline);
  if (!conn) return base::fail(std::string("Datenbank ist belegt"));
  if (!*conn) return base::fail(std::move(conn->error()));
  auto rows = (**conn)->execUntil(pg::sql::kPing, deadline);
  if (!rows) return base::fail(std::move(rows.error()));
  return {};
}

base::Result<ReadSession> PgReadSession::open(const std::string& uri) {
  // This pool of one connection belongs to the session alone. The lease holds a shared_ptr to it
  // and so keeps it alive after this function returns.
  return begin(std::make_shared<pg::Pool>(uri, 1));
}

base::Result<ReadSession> PgReadSession::begin(const std::shared_ptr<pg::Pool>& pool) {
  auto conn = pool->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  // The transaction stays open for the life of the session, and the cursor in scanRecords depends
  // on it. Nothing here commits: the ROLLBACK in the lease's destructor ends it when the session
  // goes away.
  if (auto begun = (*conn)->script(pg::sql::kBeginSnapshot); !begun) return base::fail(std::move(begun.error()));
  return ReadSession(std::make_unique<PgReadSession>(std::move(*conn)));
}

base::Result<bool> PgReadSession::knowsDevice(std::string_view imei) {
  Params p;
  p.text(imei);
  auto rows = conn_->exec(pg::sql::kDeviceKnown, p);
  if (!rows) return base::fail(std::move(rows.error()));
  return rows->count() > 0;
}

base::Result<bool> PgReadSession::hasRecords(const RecordScan& scan) {
  Params p;
  // addRange fills p and returns the same object, so the parameters outlive the call.
  auto rows = conn_->exec(pg::sql::kHasRecords, addRange(p, scan));
  if (!rows) return base::fail(std::move(rows.error()));
  return rows->count() > 0;
}

base::Result<std::vector<std::string>> PgReadSession::ioKeys(const RecordScan& scan) {
  Params p;
  auto rows = conn_->exec(pg::sql::kIOKeys, addRange(p, scan));
  if (!rows) return base::fail(std::move(rows.error()));
  return readTexts(*rows);
}

base::Status PgReadSession::scanRecords(const RecordScan& scan,
                                        const std::function<bool(const ScannedRecord&)>& visit) {
  // The statement is put together from the columns, the part for the IO values and the condition.
  // Each variant must keep the column positions, since the loop below reads the record from 0 to
  // 11, the IO key from 12 and its value from 13.
  std::string text = pg::sql::kScanColumns;
  switch (scan.io) {
    case RecordScan::IO::None: text += pg::sql::kScanNoIO; break;
    case RecordScan::IO::All: text += pg::sql::kScanAllIO; break;
    case RecordScan::IO::OneKey: text += pg::sql::kScanOneIO; break;
  }
  text += scan.io == RecordScan::IO::None ? pg::sql::kScanWhereNoIO : pg::sql::kScanWhere;
  Params p;
  addRange(p, scan);
  // The key follows the three range parameters as $4.
  if (scan.io == RecordScan::IO::OneKey) p.bytea(scan.ioKey);
  if (auto declared = conn_->exec(text.c_str(), p); !declared) return base::fail(std::move(declared.error()));

  // A record spans as many rows as it has IO values; it is handed on when the
  // next record's first row (or the end) comes.
  ScannedRecord row;
  bool pending = false;
  bool stopped = false;
  while (!stopped) {
    // The cursor delivers the rows in batches, so a large range is not held in memory as a whole.
    // `row` and `pending` outlive a batch, which lets a record's IO values continue in the next
    // one.
    auto rows = conn_->exec(pg::sql::kScanFetch);
    if (!rows) return base::fail(std::move(rows.error()));
    if (rows->count() == 0) break;
    for (int i = 0; i < rows->count() && !stopped; ++i) {
      const std::int64_t id = rows->integer(i, 0);
      // For rows with the ids 7, 7, 8 the first fills `row`, the second only adds its IO value,
      // and the third hands record 7 to `visit` before `row` is filled with 8. This needs the rows
      // of a record to come one after another.
      if (!pending || id != row.recordID) {
        // `visit` gets a reference to the reused `row`, so it must copy what it wants to keep.
        // When it returns false, the record just read is not handed on.
        if (pending && !visit(row)) {
          stopped = true;
          break;
        }
        readRecordRow(*rows, i, row);
        pending = true;
      }
      // A NULL key marks a row without an IO value, so such a record is still visited, with an
      // empty IO.
      if (!rows->isNull(i, 12)) row.record.IO.insert_or_assign(std::string(rows->bytes(i, 12)), std::string(rows->bytes(i, 13)));
    }
  }
  // The last record has no successor to trigger its visit. After a stop, `row` still holds the
  // record that was already visited, so it must not be handed on again.
  if (pending && !stopped) visit(row);
  // Closed after an early stop as well, so that the same session can declare the cursor again for
  // its next scan.
  if (auto closed = conn_->script(pg::sql::kScanClose); !closed) return closed;
  return {};
}

}  // namespace rovelog
