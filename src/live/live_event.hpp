#pragma once

// What the fleet view and the live stream show of a device: the few fields of
// one record that matter at a glance, the state they add up to, and the
// record as one JSON object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tracker/decoded_records.hpp"
#include "tracker/record.hpp"

namespace rovelog::live {

// The IO keys of the values the fleet shows: ignition (0/1) and the vehicle's
// supply voltage (millivolts).
inline constexpr std::string_view kIgnitionKey = "239";
inline constexpr std::string_view kVoltageKey = "66";

// One record, reduced to what the fleet view shows.
struct RecordSnapshot {
  std::int64_t id = 0;  // the records row's id
  std::string imei;
  std::int64_t ts = 0;  // device time, Unix milliseconds
  // lat and lon are both set or both absent: absent also where the tracker
  // sent 0/0, its sign of having no fix (positionState).
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<double> speed;  // km/h
  std::optional<double> angle;  // degrees
  std::optional<bool> ignition;
  std::optional<double> voltage;  // volts

  bool hasFix() const { return lat.has_value() && lon.has_value(); }
  bool operator==(const RecordSnapshot&) const = default;
};

// From a record as the decoders give it, and from one as the store reads it.
RecordSnapshot snapshotOf(std::int64_t id, std::string_view imei, const DecodedRecordView& record);
RecordSnapshot snapshotOf(std::int64_t id, std::string_view imei, const Record& record);

enum class DeviceState { Driving, Standing, Parked, NoFix, Offline };

// "fährt", "steht", "geparkt", "kein GPS-Fix", "offline".
std::string_view stateText(DeviceState state);

// The state one record shows by itself: without a fix "kein GPS-Fix", moving
// "fährt", ignition off "geparkt", otherwise (ignition on or not sent) "steht".
DeviceState stateOf(const RecordSnapshot& record);

// The state of a device whose newest record is `newest` and whose newest
// message arrived at `lastMessageMs`: "offline" once that is longer than
// `offlineMinutes` before `nowMs`, otherwise the record's own state.
DeviceState stateAt(const RecordSnapshot& newest, std::int64_t lastMessageMs, std::int64_t nowMs,
                    std::int64_t offlineMinutes);

// Appends the record as a JSON object: id, imei, name, ts, lat, lon, speed,
// angle, ignition and state (null where a value is missing; name null where
// the device has none), then voltage.
void appendRecordJSON(std::string& out, const RecordSnapshot& record, std::string_view name, DeviceState state);

}  // namespace rovelog::live
