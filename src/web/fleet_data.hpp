#pragma once

// The fleet view's data at "/flotte.json": every known device with its
// newest record, the state it is in and where it was last seen.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "store/store.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// The most devices one answer lists (the view is made for about a thousand):
// past it the first ones by IMEI, and "truncated" says that more exist.
inline constexpr std::size_t kMaxFleetDevices = 5000;

// The answer for `devices` at `nowMs`:
//   {"now": ms, "today": "YYYY-MM-DD", "offlineMinutes": n, "maxDevices": n, "truncated": bool,
//    "devices": [...]}
// Each device is the newest record as live::appendRecordJSON writes it (id,
// imei, name, ts, lat, lon, speed, angle, ignition, state, voltage; all of
// the record's fields null where the device has sent no record), its state
// live::stateAt of that record and `lastMessage` (a device never heard from,
// with records only, is offline), followed by "recordState" (the record's
// own state, live::stateOf, as the stream's events carry it: what the device
// shows again once it is heard from), "lastMessage" (Unix ms or null),
// "fixLat", "fixLon", "fixTs" (the newest record with a fix: the newest
// record itself where it has one; null where none has) and "routeURL" (the
// device's map for today). `today` is the local date of `nowMs`. `names` by
// IMEI.
std::string fleetJSON(const std::vector<FleetDevice>& devices, const std::map<std::string, std::string>& names,
                      std::int64_t nowMs, std::int64_t offlineMinutes, bool truncated);

// GET/HEAD /flotte.json; 500 when the store fails.
void handleFleetData(HTTPResponse& res, Store& store, base::Logger& log, const WebSettings& settings);

}  // namespace rovelog
