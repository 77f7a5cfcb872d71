#pragma once

// The events of the records as the storage hook stores them: per device the
// event rules' state (events/event_rules.hpp) in memory, each record derived
// against it and stored with its events in one transaction, and the silence
// of the devices checked by the clock (offline).
//
// A device's state is read from the store the first time the device is seen
// since the start (its newest record by device time, whether it is offline),
// and kept for at most kMaxDevices devices: the one seen least recently gives
// way, and is read again when it comes back. A record is derived on a copy of
// the state, which is kept only when the record's transaction commits, so a
// record that failed to store leaves the state as it was. One device's
// records are derived and stored one after another under the device's own
// lock, whichever writing thread takes them, so that its state follows the
// order in which they are stored; different devices go side by side.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/metrics_text.hpp"
#include "events/event.hpp"
#include "events/event_rules.hpp"
#include "events/geofence.hpp"
#include "store/store.hpp"
#include "tracker/decoded_records.hpp"

namespace rovelog {

// Which outbox targets (notify/) take what: every stored record, and the
// events of each type; each gets its row in the transaction of the record or
// offline event it carries.
struct DeliveryRoutes {
  static constexpr std::size_t kTypes = static_cast<std::size_t>(events::EventType::Online) + 1;
  std::vector<std::string> positions = {};
  std::array<std::vector<std::string>, kTypes> events = {};
  const std::vector<std::string>& of(events::EventType type) const { return events[static_cast<std::size_t>(type)]; }
};

class DeviceEvents {
 public:
  // The devices whose state is kept in memory (about 200 bytes each, more
  // for one inside many zones).
  static constexpr std::size_t kMaxDevices = 100'000;

  // Called with the events just stored, once their transaction has
  // committed, on the thread that stored them (a writing thread of the hook,
  // or the one that checks the silence); it must not block.
  using StoredHandler = std::function<void(std::span<const StoredEvent>)>;

  DeviceEvents(std::shared_ptr<Store> store, base::Logger& log, std::size_t maxDevices = kMaxDevices);

  // The rules' settings, their zones included; before the first record.
  void setSettings(events::EventSettings settings);
  // New zones (a reloaded zone file): the records from now on see them.
  void setZones(std::shared_ptr<const events::Zones> zones);
  // Where stored events go on (the live feed); before the first record.
  void onStored(StoredHandler handler);
  // The outbox targets and who hears of new rows (it must not block);
  // before the first record.
  void setRoutes(DeliveryRoutes routes, std::function<void()> onQueued);

  // Stores `record` of `imei`, received at `receivedMs` (server time, Unix
  // milliseconds), with the events it causes, in one transaction; the
  // record's id. Where the device's state cannot be read from the store,
  // the record is stored without events (and an ERROR logged), and the
  // state is read again at the device's next record.
  base::Result<std::int64_t> saveRecord(std::int64_t rawID, std::string_view imei, const DecodedRecordView& record,
                                        std::int64_t receivedMs);

  // Group commit (StorageHook): the records of several publishes stored in
  // one transaction of the store (Store::BeginGroup). beginGroup takes the
  // locks of the devices named, one after another, and holds them to
  // endGroup; it comes before the store is taken for the group, as the
  // silence check takes a device's lock before the store. Meanwhile
  // saveRecord, on the same thread, derives each record of those devices
  // from a state set aside for the group, which follows its records, and
  // keeps the events it stored. endGroup(true), once the transaction has
  // committed, makes those states the devices' own and hands the events to
  // the onStored handler; endGroup(false) drops them, so that everything is
  // as before the group. Not nested; where no group is open saveRecord works
  // as above.
  void beginGroup(std::span<const std::string_view> imeis);
  void endGroup(bool committed);

  // Offline events for the devices kept whose silence reached
  // offlineMinutes by `nowMs` (server time): stored where they still hold
  // (Store::SaveOfflineEvent). A device whose state turns out to be out of
  // date (another server took its messages) is read again at its next record.
  void checkSilence(std::int64_t nowMs);

  // Reads the state of every device the store knows (up to the bound), so
  // that the silence of those that report no more after a restart is seen
  // too. Devices seen meanwhile keep what they have. Stops early once
  // `going` (where given) turns false.
  void loadKnownDevices(const std::function<bool()>& going = {});

  // The zones in force (null where there are none): what the rules see.
  std::shared_ptr<const events::Zones> zones() const;

  // How many devices' states are kept.
  std::size_t devices() const;
  // The events of a type stored since the start.
  std::uint64_t storedCount(events::EventType type) const;

  // Appends the families "events_total" (events stored, by type),
  // "event_devices" (states kept) and "event_zones" (zones in force).
  void writeMetrics(base::MetricsText& out) const;

 private:
  struct Device {
    explicit Device(std::string imei) : imei(std::move(imei)) {}
    const std::string imei;
    std::mutex mutex;  // held while a record or a silence of the device is derived and stored
    bool loaded = false;
    events::DeviceEventState state;
    std::int64_t lastRecordID = 0;  // the device's last record as this server knows it
  };
  using Order = std::list<std::shared_ptr<Device>>;  // most recently seen first
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::shared_ptr<const events::EventSettings> settings() const;
  // The device's entry, made where it has none (then `made`, where given,
  // is set); now the most recently seen.
  std::shared_ptr<Device> acquire(std::string_view imei, bool* made = nullptr);
  // Removes the entry of `device` where it is still the one kept.
  void forget(const std::shared_ptr<Device>& device);
  // A device of the open group: its lock, held to the group's end, and the
  // state its records have led to in the group so far.
  struct GroupDevice {
    std::shared_ptr<Device> device;
    std::unique_lock<std::mutex> lock;
    bool staged = false;  // a record of the group has set `state`
    events::DeviceEventState state = {};
    std::int64_t lastRecordID = 0;
    bool loadedHere = false;  // read from the store inside the group's transaction
    bool madeHere = false;    // its entry was made for the group
  };
  GroupDevice* groupMember(std::string_view imei);
  // saveRecord with the device's lock held; `member` where it is in the open group.
  base::Result<std::int64_t> saveLocked(Device& device, GroupDevice* member, const events::EventSettings& settings,
                                        std::int64_t rawID, std::string_view imei, const DecodedRecordView& record,
                                        std::int64_t receivedMs);
  // Reads the device's state from the store; false where that failed.
  bool load(Device& device, const events::EventSettings& settings);
  void counted(std::span<const StoredEvent> stored);

  std::shared_ptr<Store> store_;
  base::Logger& log_;
  const std::size_t maxDevices_;
  StoredHandler onStored_;
  DeliveryRoutes routes_;
  std::function<void()> onQueued_;

  mutable std::mutex settingsMutex_;
  std::shared_ptr<const events::EventSettings> settings_;

  mutable std::mutex devicesMutex_;  // over order_ and byIMEI_, never held while a device's lock is
  Order order_;
  std::unordered_map<std::string, Order::iterator, TextHash, std::equal_to<>> byIMEI_;

  // The open group, touched only by the thread that opened it.
  bool grouped_ = false;
  std::vector<GroupDevice> group_;
  std::vector<StoredEvent> groupEvents_;  // stored in the group, handed on at its commit
  bool groupQueued_ = false;               // the group wrote deliveries: the sender is told at its commit

  static constexpr std::size_t kTypes = static_cast<std::size_t>(events::EventType::Online) + 1;
  std::array<std::atomic<std::uint64_t>, kTypes> stored_{};
};

}  // namespace rovelog
