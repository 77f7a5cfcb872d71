// What every store does alike, through the members each kind of database
// implements.
#include "store/store.hpp"

#include <utility>

namespace rovelog {

base::Status Store::ScanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) {
  auto session = OpenReadSession();
  if (!session) return base::fail(std::move(session.error()));
  return session->scanRecords(scan, visit);
}

DumpRow dumpRowOf(ScannedRecord&& scanned) {
  const Record& r = scanned.record;
  return DumpRow{scanned.recordID, std::move(scanned.IMEI), r.TS, r.Lat, r.Lon, r.Speed, r.Event, {}};
}

}  // namespace rovelog
