#include "store/sqlite/sqlite_read_session.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "store/record_columns.hpp"
#include "store/sqlite/io_key_catalog.hpp"
#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store_rows.hpp"

namespace rovelog {
namespace {

using sqlite::ResetOnExit;
using sqlite::Statement;

// The column of the first joined IO value: right after sql::kScanColumns.
constexpr int kFirstKeyColumn = 12;

// `head`, the range of `scan` (bound by sqlite::bindScan), then `tail`.
std::string rangeQuery(std::string_view head, const RecordScan& scan, std::string_view tail = {}) {
  std::string text(head);
  text += scan.imei.empty() ? sql::kAllRange : sql::kDeviceRange;
  text += tail;
  return text;
}

// The statement of `text` with the range of `scan` bound, then `read(statement)`.
template <class Read>
auto readRange(sqlite::Connection& db, const std::string& text, const RecordScan& scan, Read&& read) {
  return sqlite::withStatement(db, text, [&](Statement& st) {
    sqlite::bindScan(st, scan);
    return read(st);
  });
}

// Distinct keys in the order they first come, for rows that mostly repeat
// the same keys in the same order: the key after the last one found is
// tried first.
class KeyCollector {
 public:
  void add(std::string_view key) {
    if (next_ < keys_.size() && keys_[next_] == key) {
      ++next_;
      return;
    }
    const auto found = std::find(keys_.begin(), keys_.end(), key);
    if (found == keys_.end()) {
      keys_.emplace_back(key);
      next_ = keys_.size();
    } else {
      next_ = static_cast<std::size_t>(found - keys_.begin()) + 1;
    }
  }
  std::vector<std::string> sorted() && {
    std::sort(keys_.begin(), keys_.end());
    return std::move(keys_);
  }

 private:
  std::vector<std::string> keys_;
  std::size_t next_ = 0;
};

}  // namespace

base::Result<ReadSession> SQLiteReadSession::open(const std::string& path) {
  auto db = sqlite::Connection::openReadOnly(path);
  if (!db) return base::fail(std::move(db.error()));
  // The transaction keeps the snapshot of its first read for every later one.
  if (auto st = db->exec("PRAGMA busy_timeout=5000; BEGIN"); !st) return base::fail(std::move(st.error()));
  return ReadSession(std::make_unique<SQLiteReadSession>(std::move(*db)));
}

base::Result<bool> SQLiteReadSession::knowsDevice(std::string_view imei) {
  return sqlite::withStatement(db_, sql::kDeviceKnown, [imei](Statement& st) {
    st.bindText(1, imei);
    return st.step();
  });
}

base::Result<bool> SQLiteReadSession::hasRecords(const RecordScan& scan) {
  return readRange(db_, rangeQuery(sql::kAnyRecord, scan, sql::kLimitOne), scan,
                   [](Statement& st) { return st.step(); });
}

base::Result<std::vector<std::string>> SQLiteReadSession::ioKeys(const RecordScan& scan) {
  auto listed = catalogIOKeys(db_, scan);
  if (!listed) return base::fail(std::move(listed.error()));
  if (*listed) return std::move(**listed);
  return ioKeysOfRecords(scan);
}

base::Result<std::vector<std::string>> SQLiteReadSession::ioKeysOfRecords(const RecordScan& scan) {
  // The span of the records' ids. Where they fill enough of it, one pass
  // along record_io's index over the span, with the range's ids marked in a
  // bitmap, reads far less than a search per record; where they are spread
  // thin (one device among many), SQLite searches per record.
  constexpr std::int64_t kMinDensity = 4;              // at least one id in four of the span
  constexpr std::int64_t kMaxSpanBits = 256LL << 20;  // a bitmap of at most 32 MiB
  struct Span {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t count = 0;
  };
  auto span = readRange(db_, rangeQuery(sql::kIDSpan, scan), scan, [](Statement& st) -> base::Result<Span> {
    if (auto row = st.step(); !row) return base::fail(std::move(row.error()));
    return Span{st.columnInt(0), st.columnInt(1), st.columnInt(2)};
  });
  if (!span) return base::fail(std::move(span.error()));
  if (span->count == 0) return std::vector<std::string>{};
  const std::int64_t first = span->first;
  const std::int64_t bits = span->last - first + 1;
  if (bits > kMaxSpanBits || span->count * kMinDensity < bits)
    return readRange(db_, rangeQuery(sql::kIOKeysOfRecords, scan, sql::kIOKeysOfRecordsEnd), scan,
                     [](Statement& st) { return sqlite::readTexts(st); });

  std::vector<bool> inRange(static_cast<std::size_t>(bits), false);
  auto marked = readRange(db_, rangeQuery(sql::kIDs, scan), scan, [&](Statement& st) {
    return st.forEachRow([&](const Statement& row) {
      const std::int64_t id = row.columnInt(0);
      if (id >= first && id <= span->last) inRange[static_cast<std::size_t>(id - first)] = true;
    });
  });
  if (!marked) return base::fail(std::move(marked.error()));

  KeyCollector keys;
  auto read = sqlite::withStatement(db_, sql::kIOKeysBetween, [&](Statement& st) {
    st.bindInt(1, first);
    st.bindInt(2, span->last);
    return st.forEachRow([&](const Statement& row) {
      if (inRange[static_cast<std::size_t>(row.columnInt(0) - first)]) keys.add(row.columnTextView(1));
    });
  });
  if (!read) return base::fail(std::move(read.error()));
  return std::move(keys).sorted();
}

base::Status SQLiteReadSession::scanRecords(const RecordScan& scan,
                                            const std::function<bool(const ScannedRecord&)>& visit) {
  // Each key asked for is one LEFT JOIN of record_io on its primary key, its
  // value one column after the record's.
  const std::vector<std::string> keys = scan.joinedKeys();
  std::string text(sql::kScanColumns);
  for (std::size_t k = 0; k < keys.size(); ++k) text += fmt::format(sql::kScanKeyColumn, k);
  text += sql::kScanFrom;
  for (std::size_t k = 0; k < keys.size(); ++k) text += fmt::format(sql::kScanKeyJoin, k);
  text += scan.imei.empty() ? sql::kAllRange : sql::kDeviceRange;
  text += sql::kScanOrder;
  auto io = db_.prepare(sql::kRecordIO);
  return sqlite::withStatement(db_, text, [&](Statement& st) -> base::Status {
    for (std::size_t k = 0; k < keys.size(); ++k) st.bindText(static_cast<int>(k) + 1, keys[k]);
    sqlite::bindScan(st, scan, static_cast<int>(keys.size()) + 1);
    if (!io) return base::fail(std::move(io.error()));
    ScannedRecord row;
    return st.forEachRow([&](const Statement& found) -> base::Result<bool> {
      readRecordColumns(sqlite::StatementColumns{found}, row);
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const int column = kFirstKeyColumn + static_cast<int>(k);
        if (!found.isNull(column)) row.record.IO.emplace(keys[k], found.columnTextView(column));
      }
      if (auto read = found.columnStatus(); !read) return base::fail(std::move(read.error()));
      if (scan.io == RecordScan::IO::All) {
        const ResetOnExit reset(&*io);
        if (auto read = sqlite::readRecordIO(*io, row.recordID, row.record.IO); !read)
          return base::fail(std::move(read.error()));
      }
      return visit(row);
    });
  });
}

base::Result<std::map<std::string, std::string>> SQLiteReadSession::deviceNames() {
  return sqlite::readDeviceNames(db_);
}

}  // namespace rovelog
