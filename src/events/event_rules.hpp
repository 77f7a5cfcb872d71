#pragma once

// The event rules: a pure function of a device's previous state and its next
// record, which returns the events the record causes and advances the state.
//
// Per record, in device time order as the store saves them (details in
// braces; the others have {}):
//   ignition_on/off   IO 239 changes from 0 to 1, or from 1 to 0
//   trip_start/end    the map's trips (trips/route.hpp), see TripTracker;
//                     stamped at the trip's first and last point
//   overspeed         speed above overspeedKmh, with a position fix, for at
//                     least overspeedSeconds (from the episode's first record
//                     above the limit to its last); one event when the
//                     episode ends (a record at or below the limit, or a gap
//                     of more than the trips' maxGapMs), stamped at its last
//                     record: {"maxSpeed":km/h,"durationS":s,"start":ms}
//   geofence_enter/exit  the position moves into or out of a zone: {"zone":name}
//   power_cut         IO 252 becomes 1, or IO 66 (millivolts) falls below
//                     lowVoltage (volts): {"reason":"unplug"|"lowVoltage",
//                     "voltage":V}, voltage only where the record sends IO 66;
//                     both at once are one event, an unplug
//   towing, jamming   IO 246, IO 249 becomes 1
//   crash             IO 247 is sent with a value other than 0: {"value":n}
//   online            the first message after an offline event:
//                     {"lastMessage":ms}, the server time of the one before
// and by the clock, from checkSilence: offline.
//
// A zone is known by its name: after the zone file changed, a device stays
// in a zone of the same name; a zone that is gone ends without an event, and
// a new one around a device is entered at its next record.
//
// "Becomes 1" means: 1 now, and not 1 in the device's previous record that
// sent the value (a value not sent yet counts as not 1). A device's first
// record causes no change event, as there is nothing to compare it with
// (a crash it states is reported). A record older than the newest one
// processed for the device, and a resend of the newest one (same device
// time, same content), cause no change event and leave the state as it was;
// only the time of the last message advances, and a silence ends (online).
// A late record marked lateButNew (the store holds none of that device and
// time) still reports the crash it states.
//
// Wiring: the storage transaction of a record calls deriveEvents on a copy
// of the device's state and keeps the copy when the transaction commits, so
// that a rolled-back record leaves the state as it was. After a restart the
// state of a device comes from its newest stored record (fromNewestRecord).

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "events/event.hpp"
#include "events/event_record.hpp"
#include "events/geofence.hpp"
#include "events/trip_tracker.hpp"
#include "trips/route.hpp"

namespace rovelog::events {

// A value 0 switches its event off.
struct EventSettings {
  double overspeedKmh = 0;             // km/h
  std::int64_t overspeedSeconds = 10;  // how long above overspeedKmh makes an episode
  double lowVoltage = 0;               // volts; 0: a power cut is only an unplug
  std::int64_t offlineMinutes = 0;     // silence that makes a device offline
  std::shared_ptr<const Zones> zones;  // null or empty: no zone events
  RouteRules trips = {};               // the map's rule for trips and stops
};

// Records with the same device time as the newest one whose content is
// remembered, to tell a resend from another record of the same moment.
inline constexpr std::size_t kSameTimePrints = 2;

// What the rules remember of one device: a few dozen bytes, plus the zones it
// is in. Copyable, so that a transaction can work on a copy.
struct DeviceEventState {
  bool seen = false;          // a record was processed
  bool offline = false;       // offline was reported, online not yet
  std::int8_t ignition = -1;  // -1 not known, 0 off, 1 on
  bool unplugged = false;     // IO 252 was 1
  bool towing = false;        // IO 246 was 1
  bool jamming = false;       // IO 249 was 1
  bool lowVoltage = false;    // IO 66 was below lowVoltage
  bool overspeeding = false;  // an overspeed episode runs
  std::uint8_t prints = 0;    // of newestPrints in use
  // Device time of the newest record processed, and the fingerprints of
  // the records of that time.
  std::int64_t newestTs = 0;
  std::array<std::uint64_t, kSameTimePrints> newestPrints{};
  std::int64_t lastReceivedMs = 0;  // server time of the last message, Unix milliseconds
  // The overspeed episode: its first and last record above the limit.
  std::int64_t overFirstTs = 0;
  std::int64_t overLastTs = 0;
  double overMaxSpeed = 0;
  TripTracker trips;
  std::vector<std::uint64_t> zoneKeys;  // Zones::key of the zones it is in, ascending

  bool operator==(const DeviceEventState&) const = default;
};

// The state as far as the newest stored record tells (received by the
// server at `receivedMs`): its device time and content, ignition, the IO
// flags it carries, the zones it is in, and the trip state by TripTracker::
// fromNewest. Lost with the rest of the history: flags and voltage that the
// record does not carry (taken as not set), the start of a trip or stop in
// progress, an overspeed episode in progress (one starts anew at this record
// if it is above the limit, so its start and maximum count from here), and
// whether offline was reported (taken as not; a caller that stores events
// can set `offline` from them).
DeviceEventState fromNewestRecord(const EventRecord& newest, std::int64_t receivedMs, const EventSettings& settings);
DeviceEventState fromNewestRecord(const Record& newest, std::int64_t receivedMs, const EventSettings& settings);

// The events `record` of device `imei`, received at `receivedMs` (server
// time, Unix milliseconds), causes, appended to `out` in the order of their
// device times (of equal ones: online, trips, overspeed, ignition off, zone
// exits, ignition on, zone entries, power cut, towing, jamming, crash).
// Advances `state`.
void deriveEvents(DeviceEventState& state, std::string_view imei, const EventRecord& record, std::int64_t receivedMs,
                  const EventSettings& settings, std::vector<Event>& out);
std::vector<Event> deriveEvents(DeviceEventState& state, std::string_view imei, const Record& record,
                                std::int64_t receivedMs, const EventSettings& settings);

// Called by the server every minute or so for each device: offline when no
// message came for offlineMinutes up to `nowMs` (server time), once per
// silence. The event is stamped with the moment the silence reached
// offlineMinutes (server time, as no record marks it) and tells the last
// message's server time and the newest record's device time:
// {"lastMessage":<ms>,"lastRecordTs":<ms>}. Appends to `out`.
void checkSilence(DeviceEventState& state, std::string_view imei, std::int64_t nowMs, const EventSettings& settings,
                  std::vector<Event>& out);

}  // namespace rovelog::events
