/*
 * Reduces one tracker record to a snapshot, works out the device's state from it and writes both
 * as JSON. Both snapshotOf overloads fill the plain fields through fieldsOf and hand the two IO
 * values to setNamedValue as numbers, so a decoded and a stored record meet the same conversions.
 * stateAt checks the age of the last message before stateOf looks at the record, and
 * appendRecordJSON writes whichever state its caller passes in.
 */
#include "live/live_event.hpp"

#include <charconv>
#include <cmath>

#include "base/json_write.hpp"
#include "tracker/position_fix.hpp"

namespace rovelog::live {

namespace {

// An IO value's text as a number; nullopt where it is none.
std::optional<double> numberOf(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: "12.5" gives 12.5, while "12.5V" and an empty text give
  // none. from_chars also reads "inf" and "nan", which isfinite turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Without a value the field stays as it is, so an unreadable item does not wipe one set before it.
void setNamedValue(RecordSnapshot& out, std::string_view key, std::optional<double> value) {
  if (!value) return;
  if (key == kIgnitionKey) {
    out.ignition = *value != 0;
  } else if (key == kVoltageKey) {
    // Millivolts to volts: 12600 becomes 12.6.
    out.voltage = *value / 1000.0;
  }
}

RecordSnapshot fieldsOf(std::int64_t id, std::string_view imei, const RecordFields& fields) {
  RecordSnapshot out;
  out.id = id;
  out.imei = std::string(imei);
  out.ts = fields.TS;
  if (positionState(fields.Lat, fields.Lon) == PositionState::Fix) {
    out.lat = fields.Lat;
    out.lon = fields.Lon;
  }
  // Kept even without a fix; only the position depends on one.
  out.speed = fields.Speed;
  out.angle = fields.Angle;
  return out;
}

}  // namespace

RecordSnapshot snapshotOf(std::int64_t id, std::string_view imei, const DecodedRecordView& record) {
  RecordSnapshot out = fieldsOf(id, imei, record.fields);
  std::string key;
  std::string value;
  for (const IOItem& item : record.io) {
    // appendIOKeyText appends, so the previous item's key has to go first.
    key.clear();
    appendIOKeyText(key, item);
    if (key != kIgnitionKey && key != kVoltageKey) continue;
    if (item.kind == IOItem::Kind::Signed) {
      setNamedValue(out, key, static_cast<double>(item.signedValue()));
    } else if (item.kind == IOItem::Kind::Unsigned) {
      setNamedValue(out, key, static_cast<double>(item.number));
    } else if (item.kind == IOItem::Kind::Text) {
      setNamedValue(out, key, numberOf(item.text));
    }
  }
  return out;
}

RecordSnapshot snapshotOf(std::int64_t id, std::string_view imei, const Record& record) {
  RecordSnapshot out = fieldsOf(id, imei, record);
  for (const std::string_view key : {kIgnitionKey, kVoltageKey}) {
    // Stored IO values are text, so both go through numberOf; a missing key leaves its field
    // unset.
    if (auto it = record.IO.find(std::string(key)); it != record.IO.end()) setNamedValue(out, key, numberOf(it->second));
  }
  return out;
}

std::string_view stateText(DeviceState state) {
  switch (state) {
    case DeviceState::Driving: return "fährt";
    case DeviceState::Standing: return "steht";
    case DeviceState::Parked: return "geparkt";
    case DeviceState::NoFix: return "kein GPS-Fix";
    case DeviceState::Offline: return "offline";
  }
  return "offline";
}

DeviceState stateOf(const RecordSnapshot& record) {
  if (!record.hasFix()) return DeviceState::NoFix;
  // Speed is asked before ignition: 5 km/h with the ignition off is Driving. A missing speed
  // counts as not moving.
  if (record.speed && *record.speed > 0) return DeviceState::Driving;
  if (record.ignition && !*record.ignition) return DeviceState::Parked;
  return DeviceState::Standing;
}

DeviceState stateAt(const RecordSnapshot& newest, std::int64_t lastMessageMs, std::int64_t nowMs,
                    std::int64_t offlineMinutes) {
  // Measured from the message's arrival, not from the record's ts. With 10 minutes the limit is
  // 600000 ms: an age of exactly that still gets the record's own state, 600001 is Offline.
  if (nowMs - lastMessageMs > offlineMinutes * 60 * 1000) return DeviceState::Offline;
  return stateOf(newest);
}

void appendRecordJSON(std::string& out, const RecordSnapshot& record, std::string_view name, DeviceState state) {
  out += "{\"id\":";
  out += std::to_string(record.id);
  out += ",\"imei\":";
  base::json::appendString(out, record.imei);
  out += ",\"name\":";
  if (name.empty()) {
    out += "null";
  } else {
    base::json::appendString(out, name);
  }
  out += ",\"ts\":";
  out += std::to_string(record.ts);
  out += ",\"lat\":";
  base::json::appendNumberOrNull(out, record.lat);
  out += ",\"lon\":";
  base::json::appendNumberOrNull(out, record.lon);
  out += ",\"speed\":";
  base::json::appendNumberOrNull(out, record.speed);
  out += ",\"angle\":";
  base::json::appendNumberOrNull(out, record.angle);
  out += ",\"ignition\":";
  out += record.ignition ? (*record.ignition ? "true" : "false") : "null";
  out += ",\"state\":";
  base::json::appendString(out, stateText(state));
  out += ",\"voltage\":";
  base::json::appendNumberOrNull(out, record.voltage);
  out += '}';
}

}  // namespace rovelog::live
