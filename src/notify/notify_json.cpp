#include "notify/notify_json.hpp"

#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "tracker/position_fix.hpp"
#include "trips/time_range.hpp"

namespace rovelog::notify {
namespace {

void appendName(std::string& out, std::string_view name) {
  if (name.empty()) {
    out += "null";
  } else {
    base::json::appendString(out, name);
  }
}

// An IO value as the JSON it is (the payload's own text of a number, a string
// or a literal), or as a string where its text is no JSON value.
void appendIOValue(std::string& out, std::string_view text) {
  if (!text.empty() && base::isValidUTF8(text) && base::json::Document::parse(text)) {
    out += text;
  } else {
    base::json::appendString(out, text);
  }
}

void appendHead(std::string& out, std::string_view id, std::string_view type, std::string_view imei,
                std::string_view name, std::int64_t tsMs) {
  out += "{\"id\":";
  base::json::appendString(out, id);
  out += ",\"type\":";
  base::json::appendString(out, type);
  out += ",\"imei\":";
  base::json::appendString(out, imei);
  out += ",\"name\":";
  appendName(out, name);
  out += ",\"ts\":";
  base::json::appendString(out, utcMillisText(tsMs));
}

}  // namespace

std::string recordSubjectID(std::int64_t recordID) { return "record-" + std::to_string(recordID); }
std::string eventSubjectID(std::int64_t eventID) { return "event-" + std::to_string(eventID); }

void appendPosition(std::string& out, const RecordFields& fields) {
  if (positionState(fields.Lat, fields.Lon) != PositionState::Fix) {
    out += "null";
    return;
  }
  out += "{\"lat\":";
  base::json::appendNumberOrNull(out, fields.Lat);
  out += ",\"lon\":";
  base::json::appendNumberOrNull(out, fields.Lon);
  out += ",\"speed\":";
  base::json::appendNumberOrNull(out, fields.Speed);
  out += ",\"angle\":";
  base::json::appendNumberOrNull(out, fields.Angle);
  out += ",\"alt\":";
  base::json::appendNumberOrNull(out, fields.Alt);
  out += '}';
}

std::string recordJSON(std::int64_t recordID, std::string_view imei, std::string_view name,
                       const RecordFields& fields, const std::map<std::string, std::string>& io) {
  std::string out;
  appendHead(out, recordSubjectID(recordID), kPositionType, imei, name, fields.TS);
  out += ",\"position\":";
  appendPosition(out, fields);
  out += ",\"details\":{";
  bool first = true;
  for (const auto& [key, value] : io) {
    if (!first) out += ',';
    first = false;
    base::json::appendString(out, key);
    out += ':';
    appendIOValue(out, value);
  }
  out += "}}";
  return out;
}

std::string eventJSON(const StoredEvent& event, std::string_view name, const RecordFields* at) {
  std::string out;
  appendHead(out, eventSubjectID(event.id), event.type, event.imei, name, event.ts);
  out += ",\"position\":";
  if (at) {
    appendPosition(out, *at);
  } else {
    out += "null";
  }
  out += ",\"details\":";
  // Stored by the event rules as a JSON object; anything else would make the
  // whole body invalid, so it stands in as an empty one.
  const auto details = base::json::Document::parse(event.details);
  out += details && details->root().isObject() ? std::string_view(event.details) : std::string_view("{}");
  out += '}';
  return out;
}

}  // namespace rovelog::notify
