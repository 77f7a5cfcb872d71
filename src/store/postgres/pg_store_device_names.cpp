// The PostgreSQL store's device names, with the statements of SQLite's
// (store/shared_sql.hpp).
#include <string>
#include <utility>

#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"
#include "store/postgres/pg_store_rows.hpp"

namespace rovelog {

using pg::Connection;
using pg::Params;
using pg::Rows;

namespace pg {

base::Result<std::map<std::string, std::string>> readDeviceNames(Connection& conn) {
  using Names = std::map<std::string, std::string>;
  return withRows(conn, rovelog::sql::kDeviceNames, {}, [](const Rows& rows) {
    Names names;
    for (int i = 0; i < rows.count(); ++i) {
      const RowColumns row{rows, i};
      names.emplace(std::string(row.text(0)), std::string(row.text(1)));
    }
    return base::Result<Names>(std::move(names));
  });
}

}  // namespace pg

base::Status PgStore::SetDeviceName(std::string_view imei, std::string_view name) {
  Params p;
  p.text(imei).text(name);
  return query(sql::kSetDeviceName, p, [](const Rows&, Connection&) { return base::Status(); });
}

base::Result<bool> PgStore::ClearDeviceName(std::string_view imei) {
  Params p;
  return query(sql::kClearDeviceName, p.text(imei),
               [](const Rows& rows, Connection&) { return base::Result<bool>(rows.affected() == 1); });
}

base::Result<std::map<std::string, std::string>> PgStore::DeviceNames() {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  return pg::readDeviceNames(**conn);
}

}  // namespace rovelog
