// The PostgreSQL store's write path: a publish, its records with their IO
// values, the mark that it was decoded.
#include <string>
#include <utility>
#include <vector>

#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"

namespace rovelog {

using pg::Params;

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

base::Result<std::int64_t> PgStore::insertRecord(std::int64_t rawID, std::string_view imei,
                                                 const RecordFields& record, const std::vector<std::string_view>& keys,
                                                 const std::vector<std::string_view>& values) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  const std::string receivedAt = formatTimestamp(UtcTime::now());
  Params p;
  p.int8(rawID).text(imei).int8(record.TS).text(receivedAt);
  p.float8(record.Lat).float8(record.Lon).float8(record.Alt).float8(record.Angle).float8(record.Speed);
  p.int8(record.Sats).int8(record.Event).int8(record.Priority);
  p.byteaArray(keys).byteaArray(values);
  auto inserted = (*conn)->run(pg::sql::kInsertRecord, p);
  if (!inserted) return base::fail(std::move(inserted.error()));
  return inserted->integer(0, 0);
}

base::Result<std::int64_t> PgStore::SaveRecord(std::int64_t rawID, std::string_view imei,
                                               const DecodedRecordView& record) {
  // The columns hold text: numbers and bytes are written out here, all into
  // one buffer whose views are taken once it has stopped growing.
  std::string texts;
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

}  // namespace rovelog
