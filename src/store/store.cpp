#include "store/sqlite_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "store/io_key_catalog.hpp"
#include "store/store_sql.hpp"

namespace rovelog {
namespace {

constexpr std::string_view kClosedMessage = "Datenbank ist geschlossen";

// Leaves a reused statement ready for its next run on every exit path, so that
// it never holds a lock between calls.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite::Statement& st) : st_(st) {}
  ~ResetOnExit() { st_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite::Statement& st_;
};

std::string withFilter(std::string_view base, std::string_view imei) {
  std::string text(base);
  if (!imei.empty()) text += sql::kImeiFilter;
  return text;
}

// The IO values of one record through the prepared kRecordIO statement.
base::Status readRecordIO(sqlite::Statement& io, std::int64_t recordID, std::map<std::string, std::string>& out) {
  io.bindInt(1, recordID);
  for (;;) {
    auto row = io.step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) break;
    // The primary key's index hands the keys over in ascending order, so
    // each goes in at the end without a search (any other order still
    // lands right, only slower). Key and value are copied once, into the
    // map's node.
    const std::string_view key = io.columnTextView(0);
    const std::string_view value = io.columnTextView(1);
    const std::size_t before = out.size();
    const auto entry =
        out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(value));
    if (out.size() == before) entry->second = value;  // a repeated key: the later value counts
  }
  return io.columnStatus();
}

// The first column of every row as text.
base::Result<std::vector<std::string>> readTexts(sqlite::Statement& st) {
  std::vector<std::string> texts;
  for (;;) {
    auto row = st.step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) break;
    texts.emplace_back(st.columnTextView(0));
  }
  if (auto read = st.columnStatus(); !read) return base::fail(std::move(read.error()));
  return texts;
}

// A row of the records columns as the scans and RecordByID select them, IO
// values cleared.
void readRecordRow(const sqlite::Statement& st, ScannedRecord& row) {
  row.recordID = st.columnInt(0);
  row.rawID = st.columnOptionalInt(1).value_or(0);
  row.IMEI.assign(st.columnTextView(2));
  Record& r = row.record;
  r.TS = st.columnInt(3);
  r.Lat = st.columnOptionalDouble(4);
  r.Lon = st.columnOptionalDouble(5);
  r.Alt = st.columnOptionalDouble(6);
  r.Angle = st.columnOptionalDouble(7);
  r.Speed = st.columnOptionalDouble(8);
  r.Sats = st.columnOptionalInt(9);
  r.Event = st.columnOptionalInt(10);
  r.Priority = st.columnOptionalInt(11);
  r.IO.clear();
}

// False also where the statistics table does not exist yet.
bool hasImeiStats(sqlite::Connection& db) {
  auto st = db.prepare(sql::kHasImeiStats);
  if (!st) return false;
  auto row = st->step();
  return row && *row;
}

}  // namespace

// The write path runs the same few statements for every publish; preparing
// them once keeps it close to what SQLite itself can do.
struct SqliteStore::WriteStatements {
  sqlite::Statement insertRaw;
  sqlite::Statement markParsed;
  sqlite::Statement begin;
  sqlite::Statement commit;
  sqlite::Statement rollback;
  sqlite::Statement insertRecord;
  sqlite::Statement insertIO;
  // Where the catalog of IO keys could be brought up to date at the open.
  std::optional<IoKeyCatalogWriter> catalog;
};

base::Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& path) {
  auto db = sqlite::Connection::open(path);
  if (!db) return base::fail(std::move(db.error()));
  if (auto st = db->exec(sql::kPragmas); !st) return base::fail(std::move(st.error()));
  if (auto st = db->exec(sql::kSchema); !st) {
    std::string text = "schema: " + st.error().message;
    return base::fail(base::Error::wrap(std::move(text), std::move(st.error())));
  }
  // The look-up indexes only make reads faster. Where they cannot be made now
  // (a read-only file, a writer holding the lock) the store works without
  // them, and the next open tries again.
  static_cast<void>(db->exec(sql::kLookupIndexes));
  if (!hasImeiStats(*db)) static_cast<void>(db->exec(sql::kImeiStats));
  // Likewise the catalog of IO keys: where it cannot be brought up to date,
  // the exports read the keys off the records.
  const auto covered = updateIoKeyCatalog(*db);

  auto store = std::make_shared<SqliteStore>(SqliteStore::Passkey{}, std::move(*db), path);
  if (covered) store->writes_->catalog.emplace(*covered);
  store->startCheckpoints();
  return store;
}

SqliteStore::SqliteStore(Passkey, sqlite::Connection db, std::string path)
    : path_(std::move(path)), db_(std::move(db)), writes_(std::make_unique<WriteStatements>()) {}

SqliteStore::~SqliteStore() { static_cast<void>(Close()); }

void SqliteStore::startCheckpoints() {
  auto checkpointer = WalCheckpointer::start(path_, [this] { finishCheckpoint(); });
  if (!checkpointer) return;
  const auto turn = lock_.write();
  checkpointer_ = std::move(*checkpointer);
  db_.observeWalCommits(checkpointer_.get());
}

void SqliteStore::finishCheckpoint() {
  // Taken as a read is: handed over at the next release, ahead of the writes.
  // As one more write it could wait behind a writer that takes the lock again
  // the moment it lets it go, for as long as the writes keep coming.
  const auto turn = lock_.read();
  if (db_.isOpen()) static_cast<void>(db_.checkpointPassive());
}

base::Status SqliteStore::Close() {
  std::unique_ptr<WalCheckpointer> checkpointer;
  {
    const auto turn = lock_.write();
    if (db_.isOpen()) db_.observeWalCommits(nullptr);
    checkpointer = std::move(checkpointer_);
  }
  // Its last checkpoint takes the lock: it must end before the lock is held here.
  checkpointer.reset();
  const auto turn = lock_.write();
  writes_.reset();  // statements must be finalized before their connection
  return db_.close();
}

base::Status SqliteStore::ensureOpenLocked() const {
  if (!db_.isOpen() || !writes_) return base::fail(std::string(kClosedMessage));
  return {};
}

base::Result<sqlite::Statement*> SqliteStore::writeStatement(sqlite::Statement& slot, std::string_view text) {
  if (!slot.isPrepared()) {
    auto st = db_.prepare(text);
    if (!st) return base::fail(std::move(st.error()));
    slot = std::move(*st);
  }
  return &slot;
}

base::Result<std::int64_t> SqliteStore::SaveRaw(std::string_view topic, std::string_view imei, std::string_view payload) {
  const auto turn = lock_.write();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  const std::string receivedAt = formatTimestamp(UtcTime::now());
  auto prepared = writeStatement(writes_->insertRaw, sql::kInsertRaw);
  if (!prepared) return base::fail(std::move(prepared.error()));
  sqlite::Statement& st = **prepared;
  // Everything bound stays put until the reset, so SQLite reads it in place.
  const ResetOnExit reset(st);
  st.bindTextInPlace(1, receivedAt);
  st.bindTextInPlace(2, topic);
  st.bindTextInPlace(3, imei);
  st.bindBlobInPlace(4, payload);
  if (auto done = st.run(); !done) return base::fail(std::move(done.error()));
  return db_.lastInsertRowid();
}

base::Status SqliteStore::MarkParsed(std::int64_t id) {
  const auto turn = lock_.write();
  if (auto open = ensureOpenLocked(); !open) return open;
  auto prepared = writeStatement(writes_->markParsed, sql::kMarkParsed);
  if (!prepared) return base::fail(std::move(prepared.error()));
  sqlite::Statement& st = **prepared;
  const ResetOnExit reset(st);
  st.bindInt(1, id);
  return st.run();
}

template <class IoRange, class BindIO, class KeyOf>
base::Status SqliteStore::saveRecordRows(std::int64_t rawID, std::string_view imei, const RecordFields& record,
                                         const IoRange& io, BindIO bindIO, KeyOf keyOf) {
  const auto turn = lock_.write();  // held to COMMIT or ROLLBACK: nothing else runs inside
  if (auto open = ensureOpenLocked(); !open) return open;
  WriteStatements& w = *writes_;
  const std::pair<sqlite::Statement*, std::string_view> used[] = {
      {&w.begin, sql::kBegin},       {&w.commit, sql::kCommit},         {&w.rollback, sql::kRollback},
      {&w.insertRecord, sql::kInsertRecord}, {&w.insertIO, sql::kInsertIO},
  };
  for (const auto& [slot, text] : used)
    if (auto prepared = writeStatement(*slot, text); !prepared) return base::fail(std::move(prepared.error()));
  {
    const ResetOnExit reset(w.begin);
    if (auto begun = w.begin.run(); !begun) return begun;
  }
  const auto rollback = [&w](base::Error cause) -> base::Status {
    const ResetOnExit reset(w.rollback);
    static_cast<void>(w.rollback.run());  // the cause is what the caller needs
    return base::fail(std::move(cause));
  };

  const std::string receivedAt = formatTimestamp(UtcTime::now());
  {
    sqlite::Statement& st = w.insertRecord;
    const ResetOnExit reset(st);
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
  const std::int64_t recordID = db_.lastInsertRowid();

  for (const auto& item : io) {
    sqlite::Statement& st = w.insertIO;
    const ResetOnExit reset(st);
    st.bindInt(1, recordID);
    bindIO(st, item);  // what it binds in place stays put until the reset
    if (auto done = st.run(); !done) return rollback(std::move(done.error()));
  }
  if (w.catalog)
    if (auto listed = w.catalog->noteRecord(db_, recordID, imei, io, keyOf); !listed)
      return rollback(std::move(listed.error()));

  const ResetOnExit reset(w.commit);
  if (auto committed = w.commit.run(); !committed) return rollback(std::move(committed.error()));
  if (w.catalog) w.catalog->committed();
  return {};
}

base::Status SqliteStore::SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record) {
  return saveRecordRows(
      rawID, imei, record, record.IO,
      [](sqlite::Statement& st, const auto& entry) {
        st.bindTextInPlace(2, entry.first);
        st.bindTextInPlace(3, entry.second);
      },
      [](const auto& entry, char*) -> std::string_view { return entry.first; });
}

base::Status SqliteStore::SaveRecord(std::int64_t rawID, std::string_view imei, const DecodedRecordView& record) {
  // An integer bound to the TEXT columns io_key and value is stored as its
  // decimal text (the columns' affinity), the same text a Record carries.
  // Texts made here (hex, unsigned values past INT64_MAX) live in `scratch`
  // until their row is written.
  std::string scratch;
  return saveRecordRows(rawID, imei, record.fields, record.io, [&scratch](sqlite::Statement& st, const IoItem& item) {
    if (item.keyIsId)
      st.bindInt(2, item.id);
    else
      st.bindTextInPlace(2, item.key);
    switch (item.kind) {
      case IoItem::Kind::Signed: st.bindInt(3, item.signedValue()); break;
      case IoItem::Kind::Unsigned:
        if (item.number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          st.bindInt(3, static_cast<std::int64_t>(item.number));
          break;
        }
        [[fallthrough]];
      case IoItem::Kind::Bytes:
        scratch.clear();
        appendIoValueText(scratch, item);
        st.bindTextInPlace(3, scratch);
        break;
      case IoItem::Kind::Text: st.bindTextInPlace(3, item.text); break;
    }
  }, [](const IoItem& item, char* buffer) -> std::string_view {
    if (!item.keyIsId) return item.key;
    const auto end = std::to_chars(buffer, buffer + 8, item.id).ptr;  // as SQLite writes the bound integer
    return {buffer, static_cast<std::size_t>(end - buffer)};
  });
}

// Each read holds the connection for all of its statements; with the look-up
// indexes a page view takes a few milliseconds.
base::Result<std::vector<WebMessage>> SqliteStore::RecentMessages(std::string_view imei, std::int64_t limit,
                                                            std::int64_t offset) {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  std::string text = withFilter(sql::kRecentMessagesBase, imei);
  text += sql::kRecentMessagesTail;
  auto st = db_.prepare(text);
  if (!st) return base::fail(std::move(st.error()));
  int param = 1;
  if (!imei.empty()) st->bindText(param++, imei);
  st->bindInt(param++, limit);
  st->bindInt(param, offset);

  std::vector<WebMessage> messages;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) break;
    WebMessage& m = messages.emplace_back();
    m.ID = st->columnInt(0);
    m.ReceivedAt = parseRfc3339(st->columnText(1)).value_or(UtcTime{});
    m.Topic = st->columnText(2);
    m.IMEI = st->columnText(3);
    m.Payload = st->columnBlob(4);
    m.Parsed = st->columnInt(5) != 0;
  }
  if (auto read = st->columnStatus(); !read) return base::fail(std::move(read.error()));

  auto first = db_.prepare(sql::kFirstRecord);
  if (!first) return base::fail(std::move(first.error()));
  auto io = db_.prepare(sql::kRecordIO);
  if (!io) return base::fail(std::move(io.error()));
  for (WebMessage& m : messages) {
    const ResetOnExit reset(*first);
    first->bindInt(1, m.ID);
    auto row = first->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) continue;
    m.DeviceTS = first->columnOptionalInt(0);
    const auto lat = first->columnOptionalDouble(1);
    const auto lon = first->columnOptionalDouble(2);
    if (lat && lon) {
      m.Lat = lat;
      m.Lon = lon;
    }
    m.Speed = first->columnOptionalDouble(3);
    const std::int64_t recordID = first->columnInt(4);
    const ResetOnExit resetIO(*io);
    if (auto read = readRecordIO(*io, recordID, m.IO); !read) return base::fail(std::move(read.error()));
  }
  return messages;
}

base::Result<std::int64_t> SqliteStore::CountMessages(std::string_view imei) {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  auto st = db_.prepare(withFilter(sql::kCountMessagesBase, imei));
  if (!st) return base::fail(std::move(st.error()));
  if (!imei.empty()) st->bindText(1, imei);
  auto row = st->step();
  if (!row) return base::fail(std::move(row.error()));
  return *row ? st->columnInt(0) : 0;
}

base::Result<std::vector<std::string>> SqliteStore::KnownIMEIs() {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  auto st = db_.prepare(sql::kKnownIMEIs);
  if (!st) return base::fail(std::move(st.error()));
  return readTexts(*st);
}

base::Result<std::optional<std::string>> SqliteStore::MessagePayload(std::int64_t id) {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  auto st = db_.prepare(sql::kMessagePayload);
  if (!st) return base::fail(std::move(st.error()));
  st->bindInt(1, id);
  auto row = st->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  std::string payload = st->columnBlob(0);
  if (auto read = st->columnStatus(); !read) return base::fail(std::move(read.error()));
  return std::optional<std::string>{std::move(payload)};
}

base::Result<std::vector<DumpRow>> SqliteStore::RecentRecords(std::int64_t n) {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  auto st = db_.prepare(sql::kRecentRecords);
  if (!st) return base::fail(std::move(st.error()));
  st->bindInt(1, n);
  std::vector<DumpRow> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) break;
    DumpRow& r = rows.emplace_back();
    r.ID = st->columnInt(0);
    r.IMEI = st->columnText(1);
    r.TS = st->columnInt(2);
    r.Lat = st->columnOptionalDouble(3);
    r.Lon = st->columnOptionalDouble(4);
    r.Speed = st->columnOptionalDouble(5);
    r.Event = st->columnOptionalInt(6);
  }
  if (auto read = st->columnStatus(); !read) return base::fail(std::move(read.error()));

  auto io = db_.prepare(sql::kRecordIO);
  if (!io) return base::fail(std::move(io.error()));
  for (DumpRow& r : rows) {
    const ResetOnExit reset(*io);
    if (auto read = readRecordIO(*io, r.ID, r.IO); !read) return base::fail(std::move(read.error()));
  }
  return rows;
}

base::Result<std::optional<ScannedRecord>> SqliteStore::RecordByID(std::int64_t id) {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  auto st = db_.prepare(sql::kRecordByID);
  if (!st) return base::fail(std::move(st.error()));
  st->bindInt(1, id);
  auto found = st->step();
  if (!found) return base::fail(std::move(found.error()));
  if (!*found) return std::optional<ScannedRecord>();
  ScannedRecord row;
  readRecordRow(*st, row);
  if (auto read = st->columnStatus(); !read) return base::fail(std::move(read.error()));
  auto io = db_.prepare(sql::kRecordIO);
  if (!io) return base::fail(std::move(io.error()));
  if (auto read = readRecordIO(*io, id, row.record.IO); !read) return base::fail(std::move(read.error()));
  return std::optional<ScannedRecord>(std::move(row));
}

base::Status SqliteStore::ScanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) {
  auto session = OpenReadSession();
  if (!session) return base::fail(std::move(session.error()));
  return session->scanRecords(scan, visit);
}

base::Result<ReadSession> SqliteStore::OpenReadSession() {
  {
    const auto turn = lock_.read();
    if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  }
  return SqliteReadSession::open(path_);
}

base::Result<ReadSession> SqliteReadSession::open(const std::string& path) {
  auto db = sqlite::Connection::openReadOnly(path);
  if (!db) return base::fail(std::move(db.error()));
  // The transaction keeps the snapshot of its first read for every later one.
  if (auto st = db->exec("PRAGMA busy_timeout=5000; BEGIN"); !st) return base::fail(std::move(st.error()));
  return ReadSession(std::make_unique<SqliteReadSession>(std::move(*db)));
}

void SqliteReadSession::bindScan(sqlite::Statement& st, const RecordScan& scan) {
  int next = 1;
  if (!scan.imei.empty()) st.bindText(next++, scan.imei);
  st.bindInt(next++, scan.fromMs);
  st.bindInt(next, scan.toMs);
}

base::Result<bool> SqliteReadSession::knowsDevice(std::string_view imei) {
  auto st = db_.prepare(sql::kDeviceKnown);
  if (!st) return base::fail(std::move(st.error()));
  st->bindText(1, imei);
  return st->step();
}

base::Result<bool> SqliteReadSession::hasRecords(const RecordScan& scan) {
  auto st = db_.prepare(scan.imei.empty() ? sql::kAnyHasRecords : sql::kDeviceHasRecords);
  if (!st) return base::fail(std::move(st.error()));
  bindScan(*st, scan);
  return st->step();
}

base::Result<std::vector<std::string>> SqliteReadSession::ioKeys(const RecordScan& scan) {
  auto listed = catalogIoKeys(db_, scan);
  if (!listed) return base::fail(std::move(listed.error()));
  if (*listed) return std::move(**listed);

  // A database without the catalog: the keys come off the records. The span of the records' ids. Where they fill enough of it, one pass
  // along record_io's index over the span, with the range's ids marked in a
  // bitmap, reads far less than a search per record; where they are spread
  // thin (one device among many), SQLite searches per record.
  constexpr std::int64_t kMinDensity = 4;              // at least one id in four of the span
  constexpr std::int64_t kMaxSpanBits = 256LL << 20;  // a bitmap of at most 32 MiB
  auto span = db_.prepare(scan.imei.empty() ? sql::kAllIdSpan : sql::kDeviceIdSpan);
  if (!span) return base::fail(std::move(span.error()));
  bindScan(*span, scan);
  auto spanRow = span->step();
  if (!spanRow) return base::fail(std::move(spanRow.error()));
  const std::int64_t count = span->columnInt(2);
  if (count == 0) return std::vector<std::string>{};
  const std::int64_t first = span->columnInt(0);
  const std::int64_t last = span->columnInt(1);
  const std::int64_t bits = last - first + 1;
  if (bits > kMaxSpanBits || count * kMinDensity < bits) {
    auto st = db_.prepare(scan.imei.empty() ? sql::kAllIOKeys : sql::kDeviceIOKeys);
    if (!st) return base::fail(std::move(st.error()));
    bindScan(*st, scan);
    return readTexts(*st);
  }

  std::vector<bool> inRange(static_cast<std::size_t>(bits), false);
  auto ids = db_.prepare(scan.imei.empty() ? sql::kAllIds : sql::kDeviceIds);
  if (!ids) return base::fail(std::move(ids.error()));
  bindScan(*ids, scan);
  for (;;) {
    auto row = ids->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) break;
    const std::int64_t id = ids->columnInt(0);
    if (id >= first && id <= last) inRange[static_cast<std::size_t>(id - first)] = true;
  }

  auto io = db_.prepare(sql::kIOKeysBetween);
  if (!io) return base::fail(std::move(io.error()));
  io->bindInt(1, first);
  io->bindInt(2, last);
  // Records mostly carry the same keys in the same order: the key after the
  // last one found is tried first.
  std::vector<std::string> keys;
  std::size_t next = 0;
  for (;;) {
    auto row = io->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) break;
    if (!inRange[static_cast<std::size_t>(io->columnInt(0) - first)]) continue;
    const std::string_view key = io->columnTextView(1);
    if (next < keys.size() && keys[next] == key) {
      ++next;
      continue;
    }
    const auto found = std::find(keys.begin(), keys.end(), key);
    if (found == keys.end()) {
      keys.emplace_back(key);
      next = keys.size();
    } else {
      next = static_cast<std::size_t>(found - keys.begin()) + 1;
    }
  }
  if (auto read = io->columnStatus(); !read) return base::fail(std::move(read.error()));
  std::sort(keys.begin(), keys.end());
  return keys;
}

base::Status SqliteReadSession::scanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) {
  const bool oneKey = scan.io == RecordScan::IO::OneKey;
  std::string text(sql::kScanColumns);
  if (oneKey) text += sql::kScanOneIOColumn;
  text += sql::kScanFrom;
  if (oneKey) text += sql::kScanOneIOJoin;
  text += scan.imei.empty() ? sql::kScanAllWhere : sql::kScanDeviceWhere;
  text += sql::kScanOrder;
  auto st = db_.prepare(text);
  if (!st) return base::fail(std::move(st.error()));
  int next = 1;
  if (oneKey) st->bindText(next++, scan.ioKey);
  if (!scan.imei.empty()) st->bindText(next++, scan.imei);
  st->bindInt(next++, scan.fromMs);
  st->bindInt(next, scan.toMs);
  auto io = db_.prepare(sql::kRecordIO);
  if (!io) return base::fail(std::move(io.error()));

  ScannedRecord row;
  for (;;) {
    auto more = st->step();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) break;
    readRecordRow(*st, row);
    if (oneKey && !st->isNull(12)) row.record.IO.emplace(scan.ioKey, st->columnTextView(12));
    if (auto read = st->columnStatus(); !read) return read;
    if (scan.io == RecordScan::IO::All) {
      const ResetOnExit reset(*io);
      if (auto read = readRecordIO(*io, row.recordID, row.record.IO); !read) return read;
    }
    if (!visit(row)) break;
  }
  return {};
}

}  // namespace rovelog
