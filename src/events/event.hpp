#pragma once

// What the event rules report: one thing that happened to a device, with a
// key that stays stable in stored rows and URLs, and the German label the
// viewer shows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rovelog::events {

enum class EventType : std::uint8_t {
  IgnitionOn,
  IgnitionOff,
  TripStart,
  TripEnd,
  Overspeed,
  GeofenceEnter,
  GeofenceExit,
  PowerCut,
  Crash,
  Towing,
  Jamming,
  Offline,
  Online,
};

// Every type, in the order of the enumeration.
std::span<const EventType> allEventTypes();

// "ignition_on", "trip_end", "geofence_enter", ...: what a stored row holds.
std::string_view eventKey(EventType type);
// "Zündung an", "Fahrt beendet", "Zone betreten", ...
std::string_view eventLabel(EventType type);
// The type of a stored key; nullopt for a key no type has.
std::optional<EventType> eventTypeOfKey(std::string_view key);

struct Event {
  EventType type = EventType::IgnitionOn;
  std::string imei;
  // Device time, Unix milliseconds, of the record the event is stamped at:
  // usually the record that causes it; for the end of a trip or of an
  // overspeed episode the record where it ended, which a later record
  // reveals. Offline has no record: see checkSilence.
  std::int64_t ts = 0;
  // A JSON object: "{}" or members such as {"zone":"Depot"}.
  std::string details = "{}";

  std::string_view key() const { return eventKey(type); }
  std::string_view label() const { return eventLabel(type); }
  bool operator==(const Event&) const = default;
};

}  // namespace rovelog::events
