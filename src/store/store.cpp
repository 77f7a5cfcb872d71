// What every store does alike, through the members each kind of database
// implements.
#include "store/store.hpp"

namespace rovelog {

base::Result<std::int64_t> Store::SaveRecord(std::int64_t rawID, std::string_view imei,
                                             const DecodedRecordView& record) {
  // The empty span is typed NewEvent so that the call picks the overload with events, which in
  // turn passes no deliveries.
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
  return SaveRecord(rawID, imei, record, events, {});
}

// The other Record overloads end up here. The record is recast as a DecodedRecordView, so each
// database implements just the one virtual SaveRecord.
base::Result<SavedRecord> Store::SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record,
                                            std::span<const NewEvent> events,
                                            std::span<const NewDelivery> deliveries) {
  DecodedRecord fields;
  // Assigns only the RecordFields part; the IO values travel separately in io.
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
  // Set once io is filled, as it counts its items: three IO entries give 3, none gives 0.
  fields.ioEnd = static_cast<std::uint32_t>(io.size());
  return SaveRecord(rawID, imei, DecodedRecordView{fields, io}, events, deliveries);
}

base::Result<std::vector<OutboxDelivery>> Store::OutboxAfter(std::string_view target, std::int64_t afterID,
                                                             std::int64_t limit) {
  auto rows = OutboxRows(target, afterID, limit);
  if (!rows) return rows;
  if (auto read = ReadOutboxSubjects(*rows); !read) return base::fail(std::move(read.error()));
  return rows;
}

// Fills the rows in place. A failed read ends the loop, leaving earlier rows filled and later ones
// untouched; a subject that is no longer stored is no error.
base::Status Store::ReadOutboxSubjects(std::vector<OutboxDelivery>& rows) {
  for (OutboxDelivery& d : rows) {
    // A working copy: for an event it is replaced by the event's record id, while d.recordID stays
    // as read. A delivery of event 7, stamped at record 42, gets event 7 and record 42.
    std::optional<std::int64_t> recordID = d.recordID;
    if (d.eventID) {
      auto event = EventByID(*d.eventID);
      if (!event) return base::fail(std::move(event.error()));
      d.event = std::move(*event);
      recordID = d.event ? d.event->recordID : std::nullopt;
      if (!d.event) continue;
    }
    // An offline event stops here with no record, yet subjectGone() stays false because it looks
    // at the event.
    if (!recordID) continue;
    auto record = RecordByID(*recordID);
    if (!record) return base::fail(std::move(record.error()));
    d.record = std::move(*record);
    // An event's position needs no IO values.
    if (d.record && d.eventID) d.record->record.IO.clear();
  }
  return {};
}

base::Status Store::ScanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) {
  // The session is local, so its snapshot lasts until the last visit and ends on return.
  auto session = OpenReadSession();
  if (!session) return base::fail(std::move(session.error()));
  return session->scanRecords(scan, visit);
}

// Defaults for stores whose GroupsWrites() is false; one that returns true must override both.
base::Status Store::BeginGroup() { return base::fail("Gruppen-Commit: von dieser Datenbank nicht unterstützt"); }
base::Status Store::CommitGroup() { return base::fail("Gruppen-Commit: von dieser Datenbank nicht unterstützt"); }

}  // namespace rovelog
