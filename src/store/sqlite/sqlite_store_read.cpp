// The SQLite store's reads for the web page and the commands.
#include <string>
#include <utility>

#include "store/record_columns.hpp"
#include "store/sqlite/sqlite_read_session.hpp"
#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace rovelog {
namespace {

using sqlite::ResetOnExit;
using sqlite::Statement;

// Adds the device filter only for a non-empty IMEI. The text then has one more placeholder, so
// each caller must test the IMEI the same way before binding.
std::string withFilter(std::string_view base, std::string_view imei) {
  std::string text(base);
  if (!imei.empty()) text += sql::kIMEIFilter;
  return text;
}

// The device time, position, speed and IO values of the message's first
// record, where it has one.
base::Status readFirstRecord(Statement& first, Statement& io, WebMessage& m) {
  const ResetOnExit reset(&first);
  first.bindInt(1, m.ID);
  auto row = first.step();
  if (!row) return base::fail(std::move(row.error()));
  // A message without a record is no error; its record fields stay as they were.
  if (!*row) return {};
  m.DeviceTS = first.columnOptionalInt(0);
  const auto lat = first.columnOptionalDouble(1);
  const auto lon = first.columnOptionalDouble(2);
  // A position is set only as a pair: a latitude without a longitude leaves both unset.
  if (lat && lon) {
    m.Lat = lat;
    m.Lon = lon;
  }
  m.Speed = first.columnOptionalDouble(3);
  // The id is copied out here and leads to the IO values; the row itself stays current until the
  // reset at the end of the function.
  const std::int64_t recordID = first.columnInt(4);
  const ResetOnExit resetIO(&io);
  return sqlite::readRecordIO(io, recordID, m.IO);
}

}  // namespace

// Works in two passes: it lists the messages first, then looks up the first record and its IO
// values for each. An empty IMEI means all devices.
base::Result<std::vector<WebMessage>> SQLiteStore::RecentMessages(std::string_view imei, std::int64_t limit,
                                                                  std::int64_t offset) {
  std::string text = withFilter(sql::kRecentMessagesBase, imei);
  text += sql::kRecentMessagesTail;
  return query(text, [&](Statement& st) -> base::Result<std::vector<WebMessage>> {
    // With an IMEI the positions are 1 for it, 2 for the limit and 3 for the offset; without one,
    // the limit moves to 1 and the offset to 2.
    int param = 1;
    if (!imei.empty()) st.bindText(param++, imei);
    st.bindInt(param++, limit);
    st.bindInt(param, offset);
    std::vector<WebMessage> messages;
    auto listed = st.forEachRow([&messages](const Statement& row) {
      WebMessage& m = messages.emplace_back();
      m.ID = row.columnInt(0);
      // A time that cannot be parsed becomes the default UtcTime, so that one bad row does not
      // fail the whole list.
      m.ReceivedAt = parseRfc3339(row.columnText(1)).value_or(UtcTime{});
      m.Topic = row.columnText(2);
      m.IMEI = row.columnText(3);
      m.Payload = row.columnBlob(4);
      m.Parsed = row.columnInt(5) != 0;
    });
    if (!listed) return base::fail(std::move(listed.error()));

    // Both statements are prepared once for the whole page and reset by readFirstRecord after each
    // message.
    auto first = db_.prepare(sql::kFirstRecord);
    if (!first) return base::fail(std::move(first.error()));
    auto io = db_.prepare(sql::kRecordIO);
    if (!io) return base::fail(std::move(io.error()));
    for (WebMessage& m : messages)
      if (auto read = readFirstRecord(*first, *io, m); !read) return base::fail(std::move(read.error()));
    return messages;
  });
}

// Takes the same IMEI filter as RecentMessages, so the count matches the list that is paged
// through.
base::Result<std::int64_t> SQLiteStore::CountMessages(std::string_view imei) {
  return query(withFilter(sql::kCountMessagesBase, imei), [imei](Statement& st) -> base::Result<std::int64_t> {
    if (!imei.empty()) st.bindText(1, imei);
    auto count = st.firstRow([](const Statement& row) { return row.columnInt(0); });
    if (!count) return base::fail(std::move(count.error()));
    return count->value_or(0);
  });
}

base::Result<std::vector<std::string>> SQLiteStore::KnownIMEIs() {
  return query(sql::kKnownIMEIs, [](Statement& st) { return sqlite::readTexts(st); });
}

// The payload is read as a blob, so bytes such as zero inside it are kept. An unknown id gives
// nullopt, which differs from a message with an empty payload.
base::Result<std::optional<std::string>> SQLiteStore::MessagePayload(std::int64_t id) {
  return query(sql::kMessagePayload, [id](Statement& st) {
    st.bindInt(1, id);
    return st.firstRow([](const Statement& row) { return row.columnBlob(0); });
  });
}

// The rows are collected completely before the IO values are read, one lookup for each row through
// a single prepared statement.
base::Result<std::vector<DumpRow>> SQLiteStore::RecentRecords(std::int64_t n) {
  return query(sql::kRecentRecords, [&](Statement& st) -> base::Result<std::vector<DumpRow>> {
    st.bindInt(1, n);
    std::vector<DumpRow> rows;
    auto listed = st.forEachRow(
        [&rows](const Statement& row) { rows.push_back(readDumpColumns(sqlite::StatementColumns{row})); });
    if (!listed) return base::fail(std::move(listed.error()));

    auto io = db_.prepare(sql::kRecordIO);
    if (!io) return base::fail(std::move(io.error()));
    for (DumpRow& r : rows) {
      // The reset comes at the end of each pass, also when the read fails, so the next row's id
      // can be bound.
      const ResetOnExit reset(&*io);
      if (auto read = sqlite::readRecordIO(*io, r.ID, r.IO); !read) return base::fail(std::move(read.error()));
    }
    return rows;
  });
}

// Returns the record together with its IO values, or nullopt for an unknown id.
base::Result<std::optional<ScannedRecord>> SQLiteStore::RecordByID(std::int64_t id) {
  return query(sql::kRecordByID, [&](Statement& st) -> base::Result<std::optional<ScannedRecord>> {
    st.bindInt(1, id);
    auto found = st.firstRow([](const Statement& row) {
      ScannedRecord record;
      readRecordColumns(sqlite::StatementColumns{row}, record);
      return record;
    });
    // Passes on both the error and the empty result as they are; only a record that was found has
    // IO values to look up.
    if (!found || !*found) return found;
    auto io = db_.prepare(sql::kRecordIO);
    if (!io) return base::fail(std::move(io.error()));
    if (auto read = sqlite::readRecordIO(*io, id, (*found)->record.IO); !read)
      return base::fail(std::move(read.error()));
    return found;
  });
}

base::Result<std::vector<ScannedRecord>> SQLiteStore::RecordsAfter(std::int64_t afterID, std::string_view imei,
                                                                  std::int64_t limit) {
  // The two texts differ in their parameters: the one for a device takes the IMEI first, which
  // moves the id and the limit from 1 and 2 to 2 and 3.
  const char* text = imei.empty() ? sql::kRecordsAfter : sql::kDeviceRecordsAfter;
  return query(text, [&](Statement& st) -> base::Result<std::vector<ScannedRecord>> {
    int param = 1;
    if (!imei.empty()) st.bindText(param++, imei);
    st.bindInt(param++, afterID);
    st.bindInt(param, limit);
    std::vector<ScannedRecord> records;
    auto listed = st.forEachRow([&records](const Statement& row) {
      // Filled in place in the vector; the recordID read here is the key for the IO values below.
      readRecordColumns(sqlite::StatementColumns{row}, records.emplace_back());
    });
    if (!listed) return base::fail(std::move(listed.error()));

    auto io = db_.prepare(sql::kRecordIO);
    if (!io) return base::fail(std::move(io.error()));
    for (ScannedRecord& r : records) {
      const ResetOnExit reset(&*io);
      if (auto read = sqlite::readRecordIO(*io, r.recordID, r.record.IO); !read)
        return base::fail(std::move(read.error()));
    }
    return records;
  });
}

// The first step already answers: a row means there is a record with this IMEI and time, the end
// of the result means there is none. No column is read.
base::Result<bool> SQLiteStore::HasRecordAt(std::string_view imei, std::int64_t ts) {
  return query(sql::kRecordAtTime, [&](Statement& st) -> base::Result<bool> {
    st.bindText(1, imei);
    st.bindInt(2, ts);
    auto row = st.step();
    if (!row) return base::fail(std::move(row.error()));
    return *row;
  });
}

base::Result<std::int64_t> SQLiteStore::LatestRecordID() {
  return query(sql::kLatestRecordID, [](Statement& st) -> base::Result<std::int64_t> {
    auto latest = st.firstRow([](const Statement& row) { return row.columnInt(0); });
    if (!latest) return base::fail(std::move(latest.error()));
    // Without a row the result is 0, so a store with no records needs no special case in the
    // caller.
    return latest->value_or(0);
  });
}

// Opens the store first, so that its failure is reported before a session is tried. The turn ends
// with the inner block, so opening the session from the path does not hold up the store's other
// users.
base::Result<ReadSession> SQLiteStore::OpenReadSession() {
  {
    const auto turn = lock_.read();
    if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  }
  return SQLiteReadSession::open(path_);
}

}  // namespace rovelog
