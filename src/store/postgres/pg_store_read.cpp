// The PostgreSQL store's reads for the web page and the commands.
#include <algorithm>
#include <string>
#include <utility>

#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"
#include "store/record_columns.hpp"

namespace rovelog {

using pg::Connection;
using pg::Params;
using pg::Rows;

base::Result<std::vector<WebMessage>> PgStore::RecentMessages(std::string_view imei, std::int64_t limit,
                                                              std::int64_t offset) {
  Params p;
  pg::addLimit(pg::addDevice(p, imei), limit).int8(std::max<std::int64_t>(offset, 0));  // as on SQLite
  using Messages = base::Result<std::vector<WebMessage>>;
  return query(pg::sql::kRecentMessages, p, [](const Rows& rows, Connection& conn) -> Messages {
    std::vector<WebMessage> messages(static_cast<std::size_t>(rows.count()));
    pg::IOTargets firstRecords;
    for (int i = 0; i < rows.count(); ++i) {
      WebMessage& m = messages[static_cast<std::size_t>(i)];
      m.ID = rows.integer(i, 0);
      m.ReceivedAt = parseRfc3339(rows.bytes(i, 1)).value_or(UtcTime{});
      m.Topic = rows.bytes(i, 2);
      m.IMEI = rows.bytes(i, 3);
      m.Payload = rows.bytes(i, 4);
      m.Parsed = rows.integer(i, 5) != 0;
      if (rows.isNull(i, 10)) continue;
      m.DeviceTS = rows.optionalInteger(i, 6);
      const auto lat = rows.optionalFloat8(i, 7);
      const auto lon = rows.optionalFloat8(i, 8);
      if (lat && lon) {
        m.Lat = lat;
        m.Lon = lon;
      }
      m.Speed = rows.optionalFloat8(i, 9);
      firstRecords.emplace(rows.integer(i, 10), &m.IO);
    }
    if (auto io = pg::readRecordsIO(conn, firstRecords); !io) return base::fail(std::move(io.error()));
    return messages;
  });
}

base::Result<std::int64_t> PgStore::CountMessages(std::string_view imei) {
  Params p;
  return query(pg::sql::kCountMessages, pg::addDevice(p, imei),
               [](const Rows& rows, Connection&) { return base::Result<std::int64_t>(rows.integer(0, 0)); });
}

base::Result<std::vector<std::string>> PgStore::KnownIMEIs() {
  return query(pg::sql::kKnownIMEIs, {}, [](const Rows& rows, Connection&) {
    return base::Result<std::vector<std::string>>(pg::readTexts(rows));
  });
}

base::Result<std::optional<std::string>> PgStore::MessagePayload(std::int64_t id) {
  Params p;
  return query(sql::kMessagePayload, p.int8(id), [](const Rows& rows, Connection&) {
    return base::Result<std::optional<std::string>>(pg::firstBytes(rows));
  });
}

base::Result<std::vector<DumpRow>> PgStore::RecentRecords(std::int64_t n) {
  Params p;
  using Records = base::Result<std::vector<DumpRow>>;
  return query(sql::kRecentRecords, pg::addLimit(p, n), [](const Rows& rows, Connection& conn) -> Records {
    std::vector<DumpRow> records(static_cast<std::size_t>(rows.count()));
    pg::IOTargets byID;
    for (int i = 0; i < rows.count(); ++i) {
      DumpRow& r = records[static_cast<std::size_t>(i)] = readDumpColumns(pg::RowColumns{rows, i});
      byID.emplace(r.ID, &r.IO);
    }
    if (auto io = pg::readRecordsIO(conn, byID); !io) return base::fail(std::move(io.error()));
    return records;
  });
}

base::Result<std::optional<ScannedRecord>> PgStore::RecordByID(std::int64_t id) {
  Params p;
  using Found = base::Result<std::optional<ScannedRecord>>;
  return query(sql::kRecordByID, p.int8(id), [id](const Rows& rows, Connection& conn) -> Found {
    if (rows.count() == 0) return std::optional<ScannedRecord>();
    ScannedRecord row;
    readRecordColumns(pg::RowColumns{rows, 0}, row);
    if (auto io = pg::readRecordsIO(conn, {{id, &row.record.IO}}); !io) return base::fail(std::move(io.error()));
    return std::optional<ScannedRecord>(std::move(row));
  });
}

base::Result<bool> PgStore::HasRecordAt(std::string_view imei, std::int64_t ts) {
  Params p;
  p.text(imei).int8(ts);
  return query(sql::kRecordAtTime, p, [](const Rows& rows, Connection&) { return base::Result<bool>(rows.count() > 0); });
}

base::Result<std::vector<ScannedRecord>> PgStore::RecordsAfter(std::int64_t afterID, std::string_view imei,
                                                              std::int64_t limit) {
  Params p;
  if (!imei.empty()) p.text(imei);
  pg::addLimit(p.int8(afterID), limit);
  using Records = base::Result<std::vector<ScannedRecord>>;
  const char* text = imei.empty() ? sql::kRecordsAfter : sql::kDeviceRecordsAfter;
  return query(text, p, [](const Rows& rows, Connection& conn) -> Records {
    std::vector<ScannedRecord> records(static_cast<std::size_t>(rows.count()));
    pg::IOTargets byID;
    for (int i = 0; i < rows.count(); ++i) {
      ScannedRecord& r = records[static_cast<std::size_t>(i)];
      readRecordColumns(pg::RowColumns{rows, i}, r);
      byID.emplace(r.recordID, &r.record.IO);
    }
    if (auto io = pg::readRecordsIO(conn, byID); !io) return base::fail(std::move(io.error()));
    return records;
  });
}

base::Result<std::int64_t> PgStore::LatestRecordID() {
  return query(sql::kLatestRecordID, {}, [](const Rows& rows, Connection&) {
    return base::Result<std::int64_t>(rows.integer(0, 0));
  });
}

}  // namespace rovelog
