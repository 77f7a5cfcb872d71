/*
 * Turns records and silences of devices into stored events, judged against per-device state held
 * in memory. saveRecord finds or makes the device's entry, loads its state from the store if
 * needed, derives events on a copy and saves record, events and deliveries together; the copy
 * becomes the state once the save has succeeded. Between beginGroup and endGroup the copy is
 * staged per device instead, and the handler and onQueued_ calls wait for the commit. checkSilence
 * follows the same path of deriving, storing and adopting, driven by the clock. Handlers and
 * routes are read without a lock, so they must be set before records arrive.
 */
#include "ingest/device_events.hpp"

#include <chrono>
#include <utility>

#include "events/event_record.hpp"
#include "store/store_time.hpp"

namespace rovelog {
namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// received_at as Unix milliseconds; nullopt where it does not read.
std::optional<std::int64_t> millisOf(std::string_view receivedAt) {
  const auto t = parseRfc3339(receivedAt);
  if (!t) return std::nullopt;
  // Whole milliseconds, the rest cut off: a fraction of 250,900,000 ns adds 250.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->seconds.time_since_epoch()).count() +
         t->nanos / 1'000'000;
}

NewEvent rowOf(const events::Event& e) { return NewEvent{e.ts, std::string(e.key()), e.details}; }

// What the rules read and write for one record, kept between the records
// of a thread so that a steady stream reuses the memory.
struct Scratch {
  std::vector<events::Event> derived;
  std::vector<NewEvent> rows;
  std::vector<StoredEvent> stored;
  std::vector<NewDelivery> deliveries;
};
// One Scratch per thread; its vectors keep an earlier record's contents until saveLocked clears
// them.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

// At least one device is kept: with a bound of 0, acquire would evict the entry it has just made
// and then return the front of an empty list.
DeviceEvents::DeviceEvents(std::shared_ptr<Store> store, base::Logger& log, std::size_t maxDevices)
    : store_(std::move(store)),
      log_(log),
      maxDevices_(maxDevices < 1 ? 1 : maxDevices),
      settings_(std::make_shared<const events::EventSettings>()) {}

// Replaces the object instead of changing it, so a record in progress goes on with the settings it
// took at its start.
void DeviceEvents::setSettings(events::EventSettings settings) {
  auto next = std::make_shared<const events::EventSettings>(std::move(settings));
  const std::lock_guard lock(settingsMutex_);
  settings_ = std::move(next);
}

void DeviceEvents::setZones(std::shared_ptr<const events::Zones> zones) {
  const std::lock_guard lock(settingsMutex_);
  // Copied under the lock, so that a setSettings running at the same time is not overwritten with
  // older values.
  auto next = std::make_shared<events::EventSettings>(*settings_);
  next->zones = std::move(zones);
  settings_ = std::move(next);
}

void DeviceEvents::onStored(StoredHandler handler) { onStored_ = std::move(handler); }

void DeviceEvents::setRoutes(DeliveryRoutes routes, std::function<void()> onQueued) {
  routes_ = std::move(routes);
  onQueued_ = std::move(onQueued);
}

std::shared_ptr<const events::EventSettings> DeviceEvents::settings() const {
  const std::lock_guard lock(settingsMutex_);
  return settings_;
}

std::shared_ptr<DeviceEvents::Device> DeviceEvents::acquire(std::string_view imei, bool* made) {
  const std::lock_guard lock(devicesMutex_);
  if (const auto found = byIMEI_.find(imei); found != byIMEI_.end()) {
    // splice moves the list node without invalidating its iterator, so the one in byIMEI_ stays
    // good.
    order_.splice(order_.begin(), order_, found->second);
    return *found->second;
  }
  if (made) *made = true;
  order_.push_front(std::make_shared<Device>(std::string(imei)));
  byIMEI_.emplace(order_.front()->imei, order_.begin());
  // The one seen least recently gives way; whoever still holds it finishes
  // with it, and the store has what it stored.
  if (order_.size() > maxDevices_) {
    byIMEI_.erase(order_.back()->imei);
    order_.pop_back();
  }
  return order_.front();
}

void DeviceEvents::forget(const std::shared_ptr<Device>& device) {
  const std::lock_guard lock(devicesMutex_);
  const auto found = byIMEI_.find(device->imei);
  // The entry may have been evicted and made anew by another thread; that newer Device must stay.
  if (found == byIMEI_.end() || *found->second != device) return;
  order_.erase(found->second);
  byIMEI_.erase(found);
}

// Runs with the device's lock held. A device without a newest record counts as loaded too, with an
// empty state, so the store is not asked again at its next record.
bool DeviceEvents::load(Device& device, const events::EventSettings& settings) {
  auto origin = store_->EventOrigin(device.imei);
  if (!origin) {
    log_.error("Ereigniszustand des Geräts konnte nicht gelesen werden",
               {{"imei", device.imei}, {"err", origin.error()}});
    return false;
  }
  device.state = {};
  device.lastRecordID = origin->lastRecordID;
  if (origin->newest) {
    // A reception time that does not read counts from now: the silence is
    // then at most that much longer than it was.
    const std::int64_t received = millisOf(origin->lastReceivedAt).value_or(nowMs());
    device.state = events::fromNewestRecord(origin->newest->record, received, settings);
    device.state.offline = origin->offline;
  }
  device.loaded = true;
  return true;
}

// An event whose key matches no known type is not counted but still reaches the handler. Relaxed
// order is enough, as no other data is published through the counters.
void DeviceEvents::counted(std::span<const StoredEvent> stored) {
  for (const StoredEvent& e : stored)
    if (const auto type = events::eventTypeOfKey(e.type))
      stored_[static_cast<std::size_t>(*type)].fetch_add(1, std::memory_order_relaxed);
  if (onStored_ && !stored.empty()) onStored_(stored);
}

base::Result<std::int64_t> DeviceEvents::saveRecord(std::int64_t rawID, std::string_view imei,
                                                    const DecodedRecordView& record, std::int64_t receivedMs) {
  const auto settings = this->settings();
  // A group member's lock is already held by this thread, and std::mutex must not be locked twice
  // by one thread. Devices outside the group take the usual way below.
  if (GroupDevice* member = grouped_ ? groupMember(imei) : nullptr)
    return saveLocked(*member->device, member, *settings, rawID, imei, record, receivedMs);
  const auto device = acquire(imei);
  const std::lock_guard lock(device->mutex);
  return saveLocked(*device, nullptr, *settings, rawID, imei, record, receivedMs);
}

base::Result<std::int64_t> DeviceEvents::saveLocked(Device& device, GroupDevice* member,
                                                    const events::EventSettings& settings, std::int64_t rawID,
                                                    std::string_view imei, const DecodedRecordView& record,
                                                    std::int64_t receivedMs) {
  Scratch& s = scratch();
  s.derived.clear();
  s.rows.clear();
  const bool wasLoaded = device.loaded;
  const bool derive = device.loaded || load(device, settings);
  if (member && !wasLoaded && device.loaded) member->loadedHere = true;
  events::DeviceEventState next;
  if (derive) {
    // Within a group the next record builds on the staged state, not on the device's, which still
    // stands where the group found it.
    next = member && member->staged ? member->state : device.state;
    events::EventRecord derived = events::eventRecordOf(record);
    // A record older than the newest: sent late, or sent again. Only the
    // store can tell, and only a crash it states depends on it.
    if (next.seen && derived.ts < next.newestTs && derived.crash && *derived.crash != 0) {
      auto stored = store_->HasRecordAt(imei, derived.ts);
      derived.lateButNew = stored && !*stored;
    }
    events::deriveEvents(next, imei, derived, receivedMs, settings, s.derived);
    for (const events::Event& e : s.derived) s.rows.push_back(rowOf(e));
  }
  s.deliveries.clear();
  // The number ties a delivery to its event by index in rows, with -1 for the record itself. Two
  // position targets and one event with one target give -1, -1 and 0.
  for (const std::string& target : routes_.positions) s.deliveries.push_back(NewDelivery{target, -1});
  for (std::size_t i = 0; i < s.derived.size(); ++i)
    for (const std::string& target : routes_.of(s.derived[i].type))
      s.deliveries.push_back(NewDelivery{target, static_cast<int>(i)});
  // next is still a local copy here, so a failed save drops it with the return.
  auto saved = store_->SaveRecord(rawID, imei, record, s.rows, s.deliveries);
  if (!saved) return base::fail(std::move(saved.error()));
  // The sender reads what is committed: in a group that is at its end.
  if (!s.deliveries.empty()) {
    if (grouped_)
      groupQueued_ = true;
    else if (onQueued_)
      onQueued_();
  }
  if (!derive) return saved->recordID;
  if (member) {
    member->staged = true;
    member->state = std::move(next);
    member->lastRecordID = saved->recordID;
  } else {
    device.state = std::move(next);
    device.lastRecordID = saved->recordID;
  }
  if (s.rows.empty()) return saved->recordID;
  s.stored.clear();
  // eventIDs runs parallel to rows. Type and details are moved out, so rows is spent after this
  // loop.
  for (std::size_t i = 0; i < s.rows.size(); ++i)
    s.stored.push_back(StoredEvent{saved->eventIDs.at(i), std::string(imei), saved->recordID, s.rows[i].ts,
                                   std::move(s.rows[i].type), std::move(s.rows[i].details), saved->receivedAt});
  if (member) {
    for (StoredEvent& e : s.stored) groupEvents_.push_back(std::move(e));
  } else {
    counted(s.stored);
  }
  return saved->recordID;
}

// The pointer is good until group_ grows or is cleared, so it must not be kept across beginGroup
// or endGroup.
DeviceEvents::GroupDevice* DeviceEvents::groupMember(std::string_view imei) {
  for (GroupDevice& member : group_)
    if (member.device->imei == imei) return &member;
  return nullptr;
}

void DeviceEvents::beginGroup(std::span<const std::string_view> imeis) {
  group_.clear();
  groupEvents_.clear();
  groupQueued_ = false;
  for (const std::string_view imei : imeis) {
    // A device named twice is locked once; a second lock on its mutex from this thread could hang.
    if (groupMember(imei)) continue;
    bool made = false;
    auto device = acquire(imei, &made);
    std::unique_lock lock(device->mutex);
    // The member holds both the device and its lock, so the mutex survives an eviction from
    // order_. lock is declared after device and is therefore destroyed first, while the mutex
    // still exists.
    GroupDevice& member = group_.emplace_back(GroupDevice{std::move(device), std::move(lock)});
    member.madeHere = made;
  }
  grouped_ = true;
}

void DeviceEvents::endGroup(bool committed) {
  for (GroupDevice& member : group_) {
    Device& device = *member.device;
    if (committed && member.staged) {
      device.state = std::move(member.state);
      device.lastRecordID = member.lastRecordID;
    } else if (!committed && member.loadedHere) {
      // Read inside the transaction that failed: read again at its next record.
      device.loaded = false;
    }
    // A device whose publishes stored no record leaves no entry behind, as
    // without the group.
    if (member.madeHere && !device.loaded) forget(member.device);
  }
  group_.clear();  // lets go of the devices' locks
  grouped_ = false;
  // The devices' locks are free by now, so the handler holds up no other writer of these devices.
  if (committed) counted(groupEvents_);
  groupEvents_.clear();
  if (committed && groupQueued_ && onQueued_) onQueued_();
  groupQueued_ = false;
}

void DeviceEvents::checkSilence(std::int64_t now) {
  const auto settings = this->settings();
  if (settings->offlineMinutes <= 0) return;
  std::vector<std::shared_ptr<Device>> devices;
  {
    // Copies the pointers so that devicesMutex_ is free while each device is locked and the store
    // is written; a device evicted meanwhile is kept alive by its copy.
    const std::lock_guard lock(devicesMutex_);
    devices.assign(order_.begin(), order_.end());
  }
  std::vector<events::Event> silences;
  for (const auto& device : devices) {
    const std::lock_guard lock(device->mutex);
    if (!device->loaded) continue;
    events::DeviceEventState next = device->state;
    silences.clear();
    events::checkSilence(next, device->imei, now, *settings, silences);
    if (silences.empty()) continue;
    const auto& targets = routes_.of(silences.front().type);
    auto stored = store_->SaveOfflineEvent(device->imei, rowOf(silences.front()), device->lastRecordID, targets);
    if (!stored) {
      // The state stays as it was: the next check tries again.
      log_.error("Offline-Ereignis konnte nicht gespeichert werden", {{"imei", device->imei}, {"err", stored.error()}});
      continue;
    }
    if (!*stored) {
      // Clearing loaded also takes the device out of later silence checks until its state has been
      // read again.
      device->loaded = false;
      continue;
    }
    device->state = std::move(next);
    if (!targets.empty() && onQueued_) onQueued_();
    // Runs with the device's lock held, as in saveRecord outside a group, so the handler must not
    // call back into saveRecord for this device.
    counted(std::span<const StoredEvent>(&**stored, 1));
  }
}

void DeviceEvents::loadKnownDevices(const std::function<bool()>& going) {
  auto known = store_->KnownIMEIs();
  if (!known) {
    log_.error("Geräte für die Ereignisse konnten nicht gelesen werden", {{"err", known.error()}});
    return;
  }
  const auto settings = this->settings();
  std::size_t loaded = 0;
  for (const std::string& imei : *known) {
    // Going past maxDevices_ would evict states loaded earlier in this loop. going is asked before
    // each device, so a stop waits for one load at most.
    if (loaded >= maxDevices_ || (going && !going())) break;
    const auto device = acquire(imei);
    const std::lock_guard lock(device->mutex);
    if (!device->loaded && !load(*device, *settings)) continue;
    ++loaded;
  }
}

std::shared_ptr<const events::Zones> DeviceEvents::zones() const { return settings()->zones; }

std::size_t DeviceEvents::devices() const {
  const std::lock_guard lock(devicesMutex_);
  return order_.size();
}

std::uint64_t DeviceEvents::storedCount(events::EventType type) const {
  return stored_[static_cast<std::size_t>(type)].load(std::memory_order_relaxed);
}

void DeviceEvents::writeMetrics(base::MetricsText& out) const {
  using Type = base::MetricsText::Type;
  out.family("events_total", Type::Counter, "Gespeicherte Ereignisse je Typ seit dem Start");
  // Goes through the types, not the events seen, so a type with no event yet appears as 0.
  for (const events::EventType type : events::allEventTypes())
    out.sample({{"type", events::eventKey(type)}}, storedCount(type));
  out.family("event_devices", Type::Gauge, "Geräte, deren Ereigniszustand im Speicher gehalten wird");
  out.sample({}, static_cast<std::uint64_t>(devices()));
  out.family("event_zones", Type::Gauge, "Geltende Zonen (Geofences)");
  const auto settings = this->settings();
  // Where no zones are set the pointer is null, which reads as 0.
  out.sample({}, static_cast<std::uint64_t>(settings->zones ? settings->zones->size() : 0));
}

}  // namespace rovelog
