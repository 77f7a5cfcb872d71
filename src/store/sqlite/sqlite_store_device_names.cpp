// The SQLite store's device names.
#include <string>
#include <utility>

#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/sqlite_store_rows.hpp"

namespace rovelog {

using sqlite::Statement;

namespace sqlite {

// Tries the list first and asks about the table only after a failure, so a database that has the
// table pays for one statement. An empty map means either that no name is set or that the table is
// missing.
base::Result<std::map<std::string, std::string>> readDeviceNames(Connection& db) {
  using Names = std::map<std::string, std::string>;
  auto names = withStatement(db, rovelog::sql::kDeviceNames, [](Statement& st) -> base::Result<Names> {
    Names read;
    auto listed = st.forEachRow([&read](const Statement& row) { read.emplace(row.columnText(0), row.columnText(1)); });
    if (!listed) return base::fail(std::move(listed.error()));
    return read;
  });
  if (names) return names;
  // A read-only file made before names existed has none; any other failure stands.
  auto table = withStatement(db, rovelog::sql::kHasDeviceNames, [](Statement& st) { return st.step(); });
  // Only a check that ran and found no row turns the failure into an empty map. If the check fails
  // as well, the error of the first read is returned.
  if (table && !*table) return Names{};
  return names;
}

}  // namespace sqlite

base::Status SQLiteStore::SetDeviceName(std::string_view imei, std::string_view name) {
  auto set = writeOne(sql::kSetDeviceName, [&](Statement& st) {
    st.bindText(1, imei);
    st.bindText(2, name);
  });
  if (!set) return base::fail(std::move(set.error()));
  return {};
}

base::Result<bool> SQLiteStore::ClearDeviceName(std::string_view imei) {
  auto removed = writeOne(sql::kClearDeviceName, [imei](Statement& st) { st.bindText(1, imei); });
  if (!removed) return base::fail(std::move(removed.error()));
  // A device without a name is no failure: no row is changed, the count is 0 and the result is
  // false.
  return *removed == 1;
}

base::Result<std::map<std::string, std::string>> SQLiteStore::DeviceNames() {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  return sqlite::readDeviceNames(db_);
}

}  // namespace rovelog
