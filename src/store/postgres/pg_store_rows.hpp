#pragma once

// What the PostgreSQL store's reads share: a statement run for one read, its
// parameters, and the rows of its tables turned into the store's types.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "store/postgres/pg_connection.hpp"
#include "store/store.hpp"

namespace rovelog::pg {

// `sql` run on `conn` with `params`, then `read(rows)`: the answer of the read.
template <class Read>
std::invoke_result_t<Read&, const Rows&> withRows(Connection& conn, const char* sql, const Params& params,
                                                   Read&& read) {
  auto rows = conn.exec(sql, params);
  if (!rows) return base::fail(std::move(rows.error()));
  return read(*rows);
}

// The device filter: NULL admits every device.
Params& addDevice(Params& p, std::string_view imei);
// The device filter and the range of `scan`.
Params& addRange(Params& p, const RecordScan& scan);
// A row limit: a negative one sets no bound (LIMIT NULL), as on SQLite.
Params& addLimit(Params& p, std::int64_t limit);

// The IO values of records by id, each into the map given for its id.
using IOTargets = std::unordered_map<std::int64_t, std::map<std::string, std::string>*>;
base::Status readRecordsIO(Connection& conn, const IOTargets& into);

// Row `row` of `rows` as readRecordColumns and readDumpColumns read it.
struct RowColumns {
  const Rows& rows;
  int row;
  std::int64_t integer(int column) const { return rows.integer(row, column); }
  std::optional<std::int64_t> optionalInteger(int column) const { return rows.optionalInteger(row, column); }
  std::optional<double> optionalDouble(int column) const { return rows.optionalFloat8(row, column); }
  std::string_view text(int column) const { return rows.bytes(row, column); }
};

// Every device name, by IMEI.
base::Result<std::map<std::string, std::string>> readDeviceNames(Connection& conn);

// The first column of every row as text.
std::vector<std::string> readTexts(const Rows& rows);

// The first column of the first row; nullopt where there is no row.
std::optional<std::string> firstBytes(const Rows& rows);

}  // namespace rovelog::pg
