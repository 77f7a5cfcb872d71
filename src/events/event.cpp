/*
 * Translates event types to their stored keys and German labels, and keys back to types, from one
 * constant table. A look-up by type indexes the table directly, while one by key searches it row
 * by row and matches the exact spelling. The list of all types is built from the same table at
 * compile time, so both keep one order.
 */
#include "events/event.hpp"

#include <array>

namespace rovelog::events {

namespace {

struct TypeText {
  EventType type;
  std::string_view key;
  std::string_view label;
};

constexpr std::array<TypeText, 13> kTypes = {{
    {EventType::IgnitionOn, "ignition_on", "Zündung an"},
    {EventType::IgnitionOff, "ignition_off", "Zündung aus"},
    {EventType::TripStart, "trip_start", "Fahrt begonnen"},
    {EventType::TripEnd, "trip_end", "Fahrt beendet"},
    {EventType::Overspeed, "overspeed", "Geschwindigkeit überschritten"},
    {EventType::GeofenceEnter, "geofence_enter", "Zone betreten"},
    {EventType::GeofenceExit, "geofence_exit", "Zone verlassen"},
    {EventType::PowerCut, "power_cut", "Stromversorgung getrennt"},
    {EventType::Crash, "crash", "Unfall erkannt"},
    {EventType::Towing, "towing", "Abschleppen erkannt"},
    {EventType::Jamming, "jamming", "GNSS-Störung"},
    {EventType::Offline, "offline", "Gerät offline"},
    {EventType::Online, "online", "wieder online"},
}};

constexpr std::array<EventType, kTypes.size()> kAllTypes = [] {
  std::array<EventType, kTypes.size()> all{};
  for (std::size_t i = 0; i < kTypes.size(); ++i) all[i] = kTypes[i].type;
  return all;
}();

// The table is in the enumeration's order, so a type is its own index.
static_assert([] {
  for (std::size_t i = 0; i < kTypes.size(); ++i)
    if (static_cast<std::size_t>(kTypes[i].type) != i) return false;
  return true;
}());

// The index is not checked, so the type must be one of the enumerators. The assertion above covers
// the rows present; a new enumerator also needs its own row and a larger array size.
const TypeText& textOf(EventType type) { return kTypes[static_cast<std::size_t>(type)]; }

}  // namespace

std::span<const EventType> allEventTypes() { return kAllTypes; }

std::string_view eventKey(EventType type) { return textOf(type).key; }

std::string_view eventLabel(EventType type) { return textOf(type).label; }

std::optional<EventType> eventTypeOfKey(std::string_view key) {
  for (const TypeText& t : kTypes)
    if (t.key == key) return t.type;
  return std::nullopt;
}

}  // namespace rovelog::events
