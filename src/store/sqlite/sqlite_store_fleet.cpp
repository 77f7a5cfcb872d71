// The SQLite store's read for the fleet view: on a read-only connection of
// its own, so that however many devices it looks up, the store's connection
// stays free for the writes.
#include <string>
#include <utility>

#include "store/record_columns.hpp"
#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace rovelog {

using sqlite::ResetOnExit;
using sqlite::Statement;

base::Result<std::vector<FleetDevice>> SQLiteStore::FleetLatest(std::int64_t maxDevices) {
  {
    const auto turn = lock_.read();
    if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  }
  auto db = sqlite::Connection::openReadOnly(path_);
  if (!db) return base::fail(std::move(db.error()));
  // One read transaction: the IO values come from the snapshot the devices do.
  if (auto begun = db->exec("PRAGMA busy_timeout=5000; BEGIN"); !begun) return base::fail(std::move(begun.error()));

  static const std::string text = std::string(sql::kFleetDevices) + std::string(sql::kFleetLatest);
  std::vector<FleetDevice> devices;
  auto listed = sqlite::withStatement(*db, text, [&](Statement& st) {
    st.bindInt(1, maxDevices);
    return st.forEachRow(
        [&devices](const Statement& row) { devices.push_back(readFleetColumns(sqlite::StatementColumns{row})); });
  });
  if (!listed) return base::fail(std::move(listed.error()));

  auto io = db->prepare(sql::kRecordIO);
  if (!io) return base::fail(std::move(io.error()));
  for (FleetDevice& device : devices) {
    if (!device.newest) continue;
    const ResetOnExit reset(&*io);
    if (auto read = sqlite::readRecordIO(*io, device.newest->recordID, device.newest->record.IO); !read)
      return base::fail(std::move(read.error()));
  }
  return devices;
}

}  // namespace rovelog
