/*
 * Binds a read's device filter, time range and row limit to its Params in the order of the
 * statement's placeholders, and copies the rows that come back into strings or into the caller's
 * IO maps.
 */
#include "store/postgres/pg_store_rows.hpp"

#include "store/postgres/pg_sql.hpp"

namespace rovelog::pg {

Params& addDevice(Params& p, std::string_view imei) { return imei.empty() ? p.null(Type::Text) : p.text(imei); }

// Takes three placeholders in a row: the device, the start and the end.
Params& addRange(Params& p, const RecordScan& scan) {
  addDevice(p, scan.imei);
  p.int8(scan.fromMs);
  return p.int8(scan.toMs);
}

Params& addLimit(Params& p, std::int64_t limit) { return limit < 0 ? p.null(Type::Int8) : p.int8(limit); }

base::Status readRecordsIO(Connection& conn, const IOTargets& into) {
  if (into.empty()) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(into.size());
  for (const auto& [id, io] : into) ids.push_back(id);
  Params p;
  p.int8Array(ids);
  return withRows(conn, sql::kRecordsIO, p, [&into](const Rows& rows) -> base::Status {
    for (int i = 0; i < rows.count(); ++i) {
      const auto found = into.find(rows.integer(i, 0));
      // Nothing clears the maps first, so entries already there stay; a key that comes twice for
      // one record keeps the value of the later row.
      if (found != into.end())
        found->second->insert_or_assign(std::string(rows.bytes(i, 1)), std::string(rows.bytes(i, 2)));
    }
    return {};
  });
}

std::vector<std::string> readTexts(const Rows& rows) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(rows.count()));
  for (int i = 0; i < rows.count(); ++i) texts.emplace_back(rows.bytes(i, 0));
  return texts;
}

std::optional<std::string> firstBytes(const Rows& rows) {
  if (rows.count() == 0) return std::nullopt;
  return std::string(rows.bytes(0, 0));
}

}  // namespace rovelog::pg
