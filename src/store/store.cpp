// What every store does alike, through the members each kind of database
// implements.
#include "store/store.hpp"

namespace rovelog {

base::Status Store::ScanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) {
  auto session = OpenReadSession();
  if (!session) return base::fail(std::move(session.error()));
  return session->scanRecords(scan, visit);
}

}  // namespace rovelog
