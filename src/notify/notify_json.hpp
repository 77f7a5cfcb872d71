#pragma once

// The JSON that the webhooks receive and that the broker publishes on
// rovelog/IMEI/position and rovelog/IMEI/event: one object per event or
// stored record,
//
//   {"id":"event-17","type":"ignition_on","imei":"356307042441013",
//    "name":"Transporter 3","ts":"2027-01-04T08:00:00.000Z",
//    "position":{"lat":52.52,"lon":13.40,"speed":48,"angle":90,"alt":34},
//    "details":{...}}
//
// `id` names the delivery's subject, so that it is the same on every retry
// and for every target: "event-" or "record-" and the row's id. `name` is
// null for a device without one; `position` is null without a fix (no
// coordinates, or the 0/0 of a tracker without satellites), and a field of it
// the record lacks is null. A record's `type` is "position" and its
// `details` are its IO values by key; an event's are the event's details.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "tracker/record.hpp"

namespace rovelog::notify {

// The `type` of a stored record.
inline constexpr std::string_view kPositionType = "position";

// The subject ids, as `id` carries them.
std::string recordSubjectID(std::int64_t recordID);
std::string eventSubjectID(std::int64_t eventID);

// The object of a stored record `recordID` of `imei`.
std::string recordJSON(std::int64_t recordID, std::string_view imei, std::string_view name,
                       const RecordFields& fields, const std::map<std::string, std::string>& io);

// The object of a stored event; `at` is the record it is stamped at (its
// position), null for an event without one (offline).
std::string eventJSON(const StoredEvent& event, std::string_view name, const RecordFields* at);

// Appends `position` as above: an object, or null without a fix.
void appendPosition(std::string& out, const RecordFields& fields);

}  // namespace rovelog::notify
