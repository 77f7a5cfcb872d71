/*
 * Builds the JSON that describes the fleet: one object per device with its newest record, its
 * state, its last fix and a link to today's route. The handler loads devices and names from the
 * store, cuts the list to its bound and passes both on with a single current time, so that all
 * states in an answer are judged at the same instant. Apart from that handler the code works on
 * values it is given and touches no store.
 */
#include "web/fleet_data.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/json_write.hpp"
#include "live/live_event.hpp"
#include "web/map_data.hpp"
#include "web/map_page.hpp"

namespace rovelog {
namespace {

// The keys of live::appendRecordJSON for a device that has sent no record:
// every field of the record null.
void appendNoRecordJSON(std::string& out, std::string_view imei, std::string_view name, live::DeviceState state) {
  // The keys must stay in step with the record form, so that a reader finds the same fields for
  // either kind of device. The closing brace must come last, since appendDevice removes it.
  out += "{\"id\":null,\"imei\":";
  base::json::appendString(out, imei);
  out += ",\"name\":";
  if (name.empty()) {
    out += "null";
  } else {
    base::json::appendString(out, name);
  }
  out += ",\"ts\":null,\"lat\":null,\"lon\":null,\"speed\":null,\"angle\":null,\"ignition\":null,\"state\":";
  base::json::appendString(out, live::stateText(state));
  out += ",\"voltage\":null}";
}

// Whole seconds and the nanosecond part are added up, with fractions of a millisecond cut off: 5 s
// and 123456789 ns give 5000 + 123 = 5123.
std::optional<std::int64_t> unixMillis(const std::optional<UtcTime>& t) {
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->seconds.time_since_epoch()).count() +
         t->nanos / 1'000'000;
}

void appendDevice(std::string& out, const FleetDevice& device, const std::string& name, std::int64_t nowMs,
                  std::int64_t offlineMinutes, const std::string& today) {
  const std::optional<std::int64_t> lastMessage = unixMillis(device.lastMessage);
  // Without a record the device counts as one whose record has no fix; one
  // never heard from (records only, no message) as offline.
  live::RecordSnapshot newest;
  if (device.newest) newest = live::snapshotOf(device.newest->recordID, device.IMEI, device.newest->record);
  // The state depends on the time of the last message, not on the record's own time. Without a
  // message there is nothing to measure from, even if records exist.
  const live::DeviceState state = lastMessage ? live::stateAt(newest, *lastMessage, nowMs, offlineMinutes)
                                              : live::DeviceState::Offline;
  if (device.newest) {
    live::appendRecordJSON(out, newest, name, state);
  } else {
    appendNoRecordJSON(out, device.IMEI, name, state);
  }
  // Drops the closing brace that both branches have written, so that the fields below join the
  // same object; the brace added at the end closes it again.
  out.pop_back();  // the object goes on
  out += ",\"recordState\":";
  // Judged from the record alone, without the age of the last message, so it can differ from
  // "state", for example when the device is offline.
  base::json::appendString(out, live::stateText(live::stateOf(newest)));
  out += ",\"lastMessage\":";
  out += lastMessage ? std::to_string(*lastMessage) : "null";
  // The newest fix is held apart from the newest record, so a device whose latest record has no
  // position still gets its last known place, with that fix's own time. Without a fix all three
  // fields are null.
  const Record* fix = device.newestFix ? &device.newestFix->record : nullptr;
  out += ",\"fixLat\":";
  base::json::appendNumberOrNull(out, fix ? fix->Lat : std::nullopt);
  out += ",\"fixLon\":";
  base::json::appendNumberOrNull(out, fix ? fix->Lon : std::nullopt);
  out += ",\"fixTs\":";
  out += fix ? std::to_string(fix->TS) : "null";
  out += ",\"routeURL\":";
  base::json::appendString(out, mapURL(device.IMEI, today, today));
  out += '}';
}

}  // namespace

std::string fleetJSON(const std::vector<FleetDevice>& devices, const std::map<std::string, std::string>& names,
                      std::int64_t nowMs, std::int64_t offlineMinutes, bool truncated) {
  const std::string today = localDate(nowMs / 1000);
  std::string out = "{\"now\":" + std::to_string(nowMs) + ",\"today\":";
  base::json::appendString(out, today);
  out += ",\"offlineMinutes\":" + std::to_string(offlineMinutes);
  out += ",\"maxDevices\":" + std::to_string(kMaxFleetDevices);
  out += truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  out += ",\"devices\":[";
  // Gives the choice below two lasting strings, so a reference can be passed without a copy; the
  // empty name stands for no name.
  static const std::string kNoName;
  bool first = true;
  for (const FleetDevice& device : devices) {
    if (!first) out += ',';
    first = false;
    const auto named = names.find(device.IMEI);
    appendDevice(out, device, named == names.end() ? kNoName : named->second, nowMs, offlineMinutes, today);
  }
  out += "]}";
  return out;
}

// Both reads come before the response is filled, so a failure in either can still become an error
// answer.
void handleFleetData(HTTPResponse& res, Store& store, base::Logger& log, const WebSettings& settings) {
  // One more than the bound tells whether there are more.
  auto devices = store.FleetLatest(static_cast<std::int64_t>(kMaxFleetDevices) + 1);
  if (!devices) {
    httpError(res, log, "Geräteliste nicht lesbar", devices.error());
    return;
  }
  auto names = store.DeviceNames();
  if (!names) {
    httpError(res, log, "Gerätenamen nicht lesbar", names.error());
    return;
  }
  // If the bound were 3, four devices would be asked for: four returned means truncated and cut to
  // three, while exactly three is a complete list.
  const bool truncated = devices->size() > kMaxFleetDevices;
  if (truncated) devices->resize(kMaxFleetDevices);
  res.status = 200;
  res.set("Content-Type", "application/json; charset=utf-8");
  // The answer holds the current time and states that age with it, so a stored copy would soon
  // mislead.
  res.set("Cache-Control", "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = fleetJSON(*devices, *names, nowMillis(), settings.offlineMinutes, truncated);
}

}  // namespace rovelog
