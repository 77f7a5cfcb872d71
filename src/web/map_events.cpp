/*
 * Answers the map's request for a device's events as JSON. The handler checks the device and the
 * range with the same helper the route uses, reads a bounded number of events, notes whether some
 * were left out, and passes the rest to the writer. The writer keeps the order it is given and
 * touches neither the store nor the response.
 */
#include "web/map_events.hpp"

#include "base/json_write.hpp"
#include "events/event.hpp"
#include "events/event_text.hpp"
#include "web/map_data.hpp"
#include "web/web_url.hpp"
#include "web/web_view.hpp"

namespace rovelog {

std::string mapEventsJSON(std::span<const StoredEvent> events, bool more) {
  std::string out = "{\"events\":[";
  bool first = true;
  for (const StoredEvent& e : events) {
    out += first ? "{\"id\":" : ",{\"id\":";
    first = false;
    out += std::to_string(e.id);
    out += ",\"ts\":";
    out += std::to_string(e.ts);
    out += ",\"type\":";
    base::json::appendString(out, e.type);
    out += ",\"label\":";
    const auto type = events::eventTypeOfKey(e.type);
    // A type key that is not recognised serves as its own label, so such an event still appears in
    // the answer.
    base::json::appendString(out, type ? events::eventLabel(*type) : std::string_view(e.type));
    out += ",\"time\":";
    base::json::appendString(out, formatDeviceTime(e.ts));
    out += ",\"text\":";
    base::json::appendString(out, events::detailsInWords(e.type, e.details));
    out += '}';
  }
  out += "],\"more\":";
  out += more ? "true" : "false";
  out += '}';
  return out;
}

void handleMapEvents(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log) {
  const QueryValues values(req.query);
  const std::string imei = values.get("imei");
  if (imei.empty()) {
    plainTextError(res, 400, "imei fehlt");
    return;
  }
  const auto range = requestRange(res, values, nowMillis());
  if (!range) return;
  // One more than the bound tells whether there are more.
  auto read = store.Events(EventQuery{.imei = imei, .fromMs = range->fromMs, .toMs = range->toMs,
                                      .limit = kMaxMapEvents + 1});
  if (!read) {
    httpError(res, log, "Ereignisse nicht lesbar", read.error());
    return;
  }
  // The extra event shows only as a count: 2,000 read gives false, 2,001 gives true.
  const bool more = static_cast<std::int64_t>(read->size()) > kMaxMapEvents;
  // Cuts from the end, where the oldest event stands in a newest-first list; another order from
  // the store would drop the wrong one.
  if (more) read->resize(kMaxMapEvents);
  res.status = 200;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Cache-Control", "no-store");
  res.body = mapEventsJSON(*read, more);
}

}  // namespace rovelog
