#pragma once

// The events of a device's range on the map, as "/karte/ereignisse.json"
// gives them: each with its label, its local time and its details in words;
// the page places them on the route at their time.

#include <cstdint>
#include <span>
#include <string>

#include "base/logger.hpp"
#include "store/store.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// The most events one answer holds: the newest of the range.
inline constexpr std::int64_t kMaxMapEvents = 2000;

// {"events":[{"id","ts","type","label","time","text"},…],"more":bool},
// newest first; `more` when the range holds more than were given.
std::string mapEventsJSON(std::span<const StoredEvent> events, bool more);

// GET/HEAD /karte/ereignisse.json?imei=&from=&to=: 400 without `imei` or with
// a range that does not read (the range read as the map reads it).
void handleMapEvents(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log);

}  // namespace rovelog
