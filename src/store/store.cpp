// What every store does alike, through the members each kind of database
// implements.
#include "store/store.hpp"

namespace rovelog {

base::Result<std::int64_t> Store::SaveRecord(std::int64_t rawID, std::string_view imei,
                                             const DecodedRecordView& record) {
  auto saved = SaveRecord(rawID, imei, record, std::span<const NewEvent>());
  if (!saved) return base::fail(std::move(saved.error()));
  return saved->recordID;
}

base::Result<std::int64_t> Store::SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record) {
  auto saved = SaveRecord(rawID, imei, record, std::span<const NewEvent>());
  if (!saved) return base::fail(std::move(saved.error()));
  return saved->recordID;
}

base::Result<SavedRecord> Store::SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record,
                                            std::span<const NewEvent> events) {
  DecodedRecord fields;
  static_cast<RecordFields&>(fields) = record;
  std::vector<IOItem> io;
  io.reserve(record.IO.size());
  for (const auto& [key, value] : record.IO) {
    IOItem& item = io.emplace_back();
    item.key = key;
    item.text = value;
    item.keyIsID = false;
    item.kind = IOItem::Kind::Text;
  }
  fields.ioEnd = static_cast<std::uint32_t>(io.size());
  return SaveRecord(rawID, imei, DecodedRecordView{fields, io}, events);
}

base::Status Store::ScanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) {
  auto session = OpenReadSession();
  if (!session) return base::fail(std::move(session.error()));
  return session->scanRecords(scan, visit);
}

base::Status Store::BeginGroup() { return base::fail("Gruppen-Commit: von dieser Datenbank nicht unterstützt"); }
base::Status Store::CommitGroup() { return base::fail("Gruppen-Commit: von dieser Datenbank nicht unterstützt"); }

}  // namespace rovelog
