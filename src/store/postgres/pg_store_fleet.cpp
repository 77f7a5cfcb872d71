// The PostgreSQL store's read for the fleet view: every device with its
// newest record, fix and message in one statement, then the newest records'
// IO values in a second.
#include <string>
#include <utility>

#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"
#include "store/postgres/pg_store_rows.hpp"
#include "store/record_columns.hpp"

namespace rovelog {

using pg::Connection;
using pg::Params;
using pg::Rows;

base::Result<std::vector<FleetDevice>> PgStore::FleetLatest(std::int64_t maxDevices) {
  static const std::string text = std::string(sql::kFleetDevices) + std::string(pg::sql::kFleetLatest);
  Params p;
  using Devices = base::Result<std::vector<FleetDevice>>;
  return query(text.c_str(), pg::addLimit(p, maxDevices), [](const Rows& rows, Connection& conn) -> Devices {
    std::vector<FleetDevice> devices;
    devices.reserve(static_cast<std::size_t>(rows.count()));
    for (int i = 0; i < rows.count(); ++i) devices.push_back(readFleetColumns(pg::RowColumns{rows, i}));
    pg::IOTargets newest;
    for (FleetDevice& device : devices)
      if (device.newest) newest.emplace(device.newest->recordID, &device.newest->record.IO);
    if (auto io = pg::readRecordsIO(conn, newest); !io) return base::fail(std::move(io.error()));
    return devices;
  });
}

}  // namespace rovelog
