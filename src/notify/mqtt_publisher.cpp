/*
 * Turns stored records and events into messages for the broker. An event needs the record it
 * belongs to, and the two may come in either order: recent_ keeps the last records for later
 * events, pending_ keeps events until their record comes. Positions pass through newest_, which
 * refuses older ones. mutex_ covers these three and the publish itself; the names have a lock of
 * their own, taken and released before mutex_.
 */
#include "notify/mqtt_publisher.hpp"

#include <algorithm>
#include <utility>

#include "notify/notify_json.hpp"
#include "notify/owntracks.hpp"
#include "tracker/position_fix.hpp"

namespace rovelog::notify {
namespace {

constexpr int kQoS = 1;

bool hasFix(const RecordFields& fields) { return positionState(fields.Lat, fields.Lon) == PositionState::Fix; }

}  // namespace

std::string positionTopic(std::string_view imei) {
  std::string topic(kRovelogTopicPrefix);
  topic += imei;
  topic += "/position";
  return topic;
}

std::string eventTopic(std::string_view imei) {
  std::string topic(kRovelogTopicPrefix);
  topic += imei;
  topic += "/event";
  return topic;
}

BrokerPublisher::BrokerPublisher(Publish publish, NamesReader names, PublisherSettings settings,
                                 std::size_t maxDevices)
    : publish_(std::move(publish)), readNames_(std::move(names)), settings_(settings), newest_(maxDevices) {}

// Holds namesMutex_ during the read, so other callers wait for it instead of reading too. An
// unknown device yields an empty name.
std::string BrokerPublisher::deviceName(std::string_view imei) {
  const std::lock_guard lock(namesMutex_);
  const auto now = std::chrono::steady_clock::now();
  if (readNames_ && (!namesEverRead_ || now - namesRead_ >= kNamesRefresh)) {
    // A failed read keeps the names read before, until the next refresh.
    if (auto read = readNames_()) names_ = std::move(*read);
    // Set after a failure too: a failing reader is asked once per refresh time, not at each
    // record.
    namesRead_ = now;
    // A steady clock may start near zero, so the zero namesRead_ alone would not force the first
    // read.
    namesEverRead_ = true;
  }
  const auto it = names_.find(std::string(imei));
  return it == names_.end() ? std::string() : it->second;
}

bool BrokerPublisher::publishPosition(std::int64_t recordID, std::string_view imei, std::string_view name,
                                      const RecordFields& fields, const std::map<std::string, std::string>& io) {
  // The fix is checked first, since offer stores the time it accepts. After 10:00 was published, a
  // record of 09:50 is refused and one of 10:00 goes out again.
  if (!hasFix(fields) || !newest_.offer(imei, fields.TS)) return false;
  if (settings_.rovelog) publish_(positionTopic(imei), recordJSON(recordID, imei, name, fields, io), kQoS, true);
  if (settings_.ownTracks)
    if (auto location = ownTracksJSON(imei, name, fields, io))
      publish_(ownTracksTopic(imei), std::move(*location), kQoS, true);
  return true;
}

void BrokerPublisher::publishEvent(const StoredEvent& event, std::string_view name, const RecordFields* at) {
  publish_(eventTopic(event.imei), eventJSON(event, name, at), kQoS, false);
}

void BrokerPublisher::recordStored(std::int64_t recordID, std::string_view imei, const DecodedRecordView& record) {
  if (!settings_.rovelog && !settings_.ownTracks) return;
  const RecordFields& fields = record.fields;
  // Without a fix only the events stored with it wait for the record.
  if (!hasFix(fields) && !settings_.rovelog) return;
  Record whole;
  static_cast<RecordFields&>(whole) = fields;
  // Only the position messages carry IO values, so the conversion is spared for a record without a
  // fix.
  if (hasFix(fields)) whole.IO = toRecord(record).IO;
  recordStored(recordID, imei, whole);
}

void BrokerPublisher::recordStored(std::int64_t recordID, std::string_view imei, const Record& record) {
  if (!settings_.rovelog && !settings_.ownTracks) return;
  // Read before the lock: a refresh of the names may wait for the database.
  const std::string name = hasFix(record) ? deviceName(imei) : std::string();
  const std::lock_guard lock(mutex_);
  if (settings_.rovelog) {
    // Keeps the fields alone: events sent later need no IO values.
    recent_.push_back(Recent{recordID, record});
    if (recent_.size() > kRecentRecords) recent_.pop_front();
    // The events stored with this record, handed over before it.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->event.recordID == recordID) {
        publishEvent(it->event, it->name, &record);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  publishPosition(recordID, imei, name, record, record.IO);
}

// Each event takes one of three ways: without a recordID it goes out at once with no record, with
// its record in recent_ it goes out with those fields, otherwise it waits in pending_ for
// recordStored.
void BrokerPublisher::eventsStored(std::span<const StoredEvent> events) {
  if (!settings_.rovelog) return;
  // Read before the lock: a refresh of the names may wait for the database.
  std::vector<std::string> names;
  names.reserve(events.size());
  for (const StoredEvent& event : events) names.push_back(deviceName(event.imei));
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const StoredEvent& event = events[i];
    if (!event.recordID) {
      publishEvent(event, names[i], nullptr);
      continue;
    }
    const auto at = std::find_if(recent_.rbegin(), recent_.rend(),
                                 [&](const Recent& r) { return r.recordID == *event.recordID; });
    if (at != recent_.rend()) {
      publishEvent(event, names[i], &at->fields);
      continue;
    }
    pending_.push_back(Pending{event, std::move(names[i])});
    // The 1,001st waiting event pushes out the oldest, so the queue stays bounded if a record
    // never comes.
    if (pending_.size() > kMaxPendingEvents) {
      publishEvent(pending_.front().event, pending_.front().name, nullptr);
      pending_.pop_front();
    }
  }
}

base::Result<std::size_t> BrokerPublisher::republishLatest(Store& store, const std::function<bool()>& going) {
  if (!settings_.rovelog && !settings_.ownTracks) return std::size_t{0};
  auto fleet = store.FleetLatest(static_cast<std::int64_t>(kMaxDevices));
  if (!fleet) return base::fail(std::move(fleet.error()));
  std::size_t published = 0;
  for (FleetDevice& device : *fleet) {
    if (going && !going()) break;
    if (!device.newestFix) continue;
    ScannedRecord& fix = *device.newestFix;
    // The newest fix comes without its IO values, which the JSON carries.
    if (device.newest && device.newest->recordID == fix.recordID) {
      fix.record.IO = std::move(device.newest->record.IO);
    } else if (auto full = store.RecordByID(fix.recordID); full && *full) {
      // Costs a read of its own; where that fails the position still goes out, without IO values.
      fix = std::move(**full);
    }
    const std::string name = deviceName(device.IMEI);
    // Locked per device, so records can be stored between two of them. A newer one that came in
    // the meantime has raised the time in newest_, and this fix is then refused.
    const std::lock_guard lock(mutex_);
    if (publishPosition(fix.recordID, device.IMEI, name, fix.record, fix.record.IO)) ++published;
  }
  return published;
}

std::size_t BrokerPublisher::devices() const {
  const std::lock_guard lock(mutex_);
  return newest_.size();
}

}  // namespace rovelog::notify
