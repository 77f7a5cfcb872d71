/*
 * Lists events one page at a time, filtered by device, type and time. The query is read into an
 * EventPageQuery, and eventPageURL turns copies of it with another offset back into links, so
 * paging keeps the filter. The total is counted before the rows are read, because the offset is
 * first fitted to it. Type and time range are checked before the store is asked, and a step that
 * fails ends the request.
 */
#include "web/events_page.hpp"

#include <algorithm>
#include <utility>

#include "events/event.hpp"
#include "events/event_text.hpp"
#include "store/store.hpp"
#include "trips/time_range.hpp"
#include "web/chart_page.hpp"
#include "web/html_template.hpp"
#include "web/map_page.hpp"
#include "web/message_list_page.hpp"
#include "web/web_url.hpp"
#include "web/web_view.hpp"

namespace rovelog {

extern const std::string_view kEventsHTML;

namespace {

namespace mustache = kainjow::mustache;

HTMLTemplate gTemplate("ereignisse.html", kEventsHTML);

mustache::data textOrFalse(const std::string& text) {
  if (text.empty()) return mustache::data(false);
  return mustache::data(text);
}

// A stored type that is not among the known ones is shown by its key, so its event keeps a label
// in the list.
std::string labelOf(std::string_view key) {
  if (const auto type = events::eventTypeOfKey(key)) return std::string(events::eventLabel(*type));
  return std::string(key);
}

}  // namespace

void prepareEventsTemplate() { gTemplate.get(); }

// Takes the texts as they come; only the two numbers are forced into range. handleEventsPage
// checks the type and the times.
EventPageQuery readEventPageQuery(std::string_view query) {
  const QueryValues values(query);
  EventPageQuery q;
  q.imei = values.get("imei");
  q.type = values.get("type");
  q.from = values.get("from");
  q.to = values.get("to");
  // At least 1, so that the next page moves forward: a `limit` of 0 becomes 1.
  q.limit = std::clamp<std::int64_t>(atoiDefault(values.get("limit"), kEventPageDefaultLimit), 1, kEventPageMaxLimit);
  q.offset = std::max<std::int64_t>(atoiDefault(values.get("offset"), 0), 0);
  return q;
}

// Leaves out what readEventPageQuery fills in by itself, so the plain list is "/ereignisse". With
// imei "123", the default limit and offset 100 it gives "/ereignisse?imei=123&offset=100".
std::string eventPageURL(const EventPageQuery& q) {
  std::string query;
  const auto add = [&query](std::string_view name, std::string_view value) {
    query += query.empty() ? "" : "&";
    query += formEscape(name);
    query += '=';
    query += formEscape(value);
  };
  if (!q.imei.empty()) add("imei", q.imei);
  if (!q.type.empty()) add("type", q.type);
  if (!q.from.empty()) add("from", q.from);
  if (!q.to.empty()) add("to", q.to);
  if (q.limit != kEventPageDefaultLimit) add("limit", std::to_string(q.limit));
  if (q.offset > 0) add("offset", std::to_string(q.offset));
  if (query.empty()) return "/ereignisse";
  return "/ereignisse?" + query;
}

// Puts the event in the middle of the map's range, with kEventMapSpanMs on either side.
std::string eventMapURL(std::string_view imei, std::int64_t tsMs) {
  return mapURL(imei, localInputValue(tsMs - kEventMapSpanMs), localInputValue(tsMs + kEventMapSpanMs));
}

void handleEventsPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log) {
  EventPageQuery q = readEventPageQuery(req.query);
  if (!q.type.empty() && !events::eventTypeOfKey(q.type)) {
    plainTextError(res, 400, "unbekannter Ereignistyp");
    return;
  }
  auto range = parseOpenTimeRange(q.from, q.to);
  if (!range) {
    plainTextError(res, 400, range.error().message);
    return;
  }
  EventQuery filter{.imei = q.imei, .type = q.type};
  // An end that was not given keeps the filter's own default, whatever the parsed range holds for
  // it.
  if (!q.from.empty()) filter.fromMs = range->fromMs;
  if (!q.to.empty()) filter.toMs = range->toMs;

  // Limit and offset go into the filter only after the count, which is to cover the whole
  // selection and not one page.
  auto total = store.CountEvents(filter);
  if (!total) {
    httpError(res, log, "Anzahl der Ereignisse nicht lesbar", total.error());
    return;
  }
  // Written back to `q`, so that the rows, the numbers shown and both links work from the same
  // offset.
  q.offset = adjustOffset(q.offset, *total, q.limit);
  filter.limit = q.limit;
  filter.offset = q.offset;
  auto rows = store.Events(filter);
  if (!rows) {
    httpError(res, log, "Ereignisse nicht lesbar", rows.error());
    return;
  }
  const auto choices = readDeviceChoices(res, store, log);
  if (!choices) return;
  const auto& known = choices->imeis;
  const auto& names = choices->names;

  mustache::data d;
  d.set("Viewer", textOrFalse(req.viewer));
  d.set("MapURL", mapURL(q.imei, "", ""));
  d.set("ChartURL", chartURL(q.imei));
  d.set("ListURL", pageURL(0, kDefaultLimit, q.imei, 0));
  d.set("Total", std::to_string(*total));
  d.set("Limit", std::to_string(q.limit));
  d.set("HasLimit", mustache::data(q.limit != kEventPageDefaultLimit));
  // The texts as given, so that an open end stays empty in the form.
  d.set("From", q.from);
  d.set("To", q.to);

  d.set("AllDevices", mustache::data(q.imei.empty()));
  mustache::data devices(mustache::data::type::list);
  bool listed = false;
  for (const std::string& imei : known) {
    mustache::data option;
    option.set("Value", imei);
    option.set("Label", deviceLabel(imei, names));
    option.set("Selected", mustache::data(imei == q.imei));
    listed = listed || imei == q.imei;
    devices.push_back(option);
  }
  if (!q.imei.empty() && !listed) {  // an unknown device stays chosen: it has no events
    mustache::data option;
    option.set("Value", q.imei);
    option.set("Label", q.imei);
    option.set("Selected", mustache::data(true));
    devices.push_back(option);
  }
  d.set("Devices", devices);

  d.set("AllTypes", mustache::data(q.type.empty()));
  mustache::data types(mustache::data::type::list);
  for (const events::EventType type : events::allEventTypes()) {
    mustache::data option;
    option.set("Value", std::string(events::eventKey(type)));
    option.set("Label", std::string(events::eventLabel(type)));
    option.set("Selected", mustache::data(events::eventKey(type) == q.type));
    types.push_back(option);
  }
  d.set("Types", types);

  const auto shown = static_cast<std::int64_t>(rows->size());
  d.set("HasRows", mustache::data(shown > 0));
  // Offset 100 with 50 rows reads 101 to 150. Without rows First exceeds Last by one, which is why
  // HasRows goes along.
  d.set("First", std::to_string(q.offset + 1));
  d.set("Last", std::to_string(q.offset + shown));
  EventPageQuery prev = q, next = q;
  // From offset 30 with a limit of 50 the previous page starts at 0, not at -20.
  prev.offset = std::max<std::int64_t>(q.offset - q.limit, 0);
  next.offset = q.offset + q.limit;
  // Offset 100 plus 50 shown rows is not below a total of 150, so that page is the last.
  const bool hasPrev = q.offset > 0, hasNext = q.offset + shown < *total;
  d.set("PrevHref", hasPrev ? eventPageURL(prev) : std::string("#"));
  d.set("PrevDisabled", hasPrev ? "false" : "true");
  d.set("NextHref", hasNext ? eventPageURL(next) : std::string("#"));
  d.set("NextDisabled", hasNext ? "false" : "true");

  mustache::data list(mustache::data::type::list);
  for (const StoredEvent& e : *rows) {
    mustache::data row;
    row.set("ID", std::to_string(e.id));
    row.set("Time", formatDeviceTime(e.ts));
    const auto named = names.find(e.imei);
    row.set("Name", named == names.end() ? mustache::data(false) : mustache::data(named->second));
    row.set("IMEI", e.imei);
    row.set("Type", e.type);
    row.set("Label", labelOf(e.type));
    row.set("Text", textOrFalse(events::detailsInWords(e.type, e.details)));
    // Uses the event's own device, since `q.imei` is empty when the list covers all devices.
    row.set("MapURL", eventMapURL(e.imei, e.ts));
    list.push_back(row);
  }
  d.set("Events", list);

  answerPage(res, gTemplate, d, log, "Ereignis-Template");
}

}  // namespace rovelog
