#include "ingest/live_events.hpp"

#include "base/json.hpp"
#include "base/json_write.hpp"
#include "events/event.hpp"
#include "events/event_text.hpp"

namespace rovelog {

namespace {

// The stored details as one line of JSON: an object as it is, its line
// breaks (white space between its tokens, as a JSON string holds none
// unescaped) dropped; anything else as "{}".
std::string detailsObject(std::string_view details) {
  std::size_t start = 0;
  while (start < details.size() && base::json::isSpace(details[start])) ++start;
  if (start == details.size() || details[start] != '{' || !base::json::isValid(details)) return "{}";
  std::string out;
  out.reserve(details.size());
  for (const char c : details)
    if (c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

std::string liveEventText(const StoredEvent& event, std::string_view name) {
  std::string out = "event: event\ndata: {\"id\":";
  out += std::to_string(event.id);
  out += ",\"imei\":";
  base::json::appendString(out, event.imei);
  out += ",\"name\":";
  base::json::appendString(out, name);
  out += ",\"ts\":";
  out += std::to_string(event.ts);
  out += ",\"type\":";
  base::json::appendString(out, event.type);
  out += ",\"label\":";
  const auto type = events::eventTypeOfKey(event.type);
  base::json::appendString(out, type ? events::eventLabel(*type) : std::string_view(event.type));
  out += ",\"details\":";
  out += detailsObject(event.details);
  out += ",\"text\":";
  base::json::appendString(out, events::detailsInWords(event.type, event.details));
  out += "}\n\n";
  return out;
}

void publishEvents(live::Feed& feed, std::span<const StoredEvent> events) {
  for (const StoredEvent& e : events) feed.publishText(e.imei, liveEventText(e, feed.deviceName(e.imei)));
}

}  // namespace rovelog
