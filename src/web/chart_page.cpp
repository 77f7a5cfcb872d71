/*
 * Answers the chart page by checking the query, gathering the choices from the store and filling a
 * mustache template. The values themselves are not in the page: it carries a URL for the JSON
 * route, built from the same parameters. Range and keys are checked before the store is read, and
 * a step that fails ends the request. The links keep the query's texts as given, while the data
 * URL carries the keys in the form they were parsed into.
 */
#include "web/chart_page.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "store/store.hpp"
#include "web/chart_data.hpp"
#include "web/html_template.hpp"
#include "web/map_data.hpp"
#include "web/map_page.hpp"
#include "web/message_list_page.hpp"
#include "web/web_url.hpp"
#include "web/web_view.hpp"

namespace rovelog {

extern const std::string_view kChartHTML;
extern const std::string_view kChartScript;

namespace {

namespace mustache = kainjow::mustache;

HTMLTemplate gTemplate("verlauf.html", kChartHTML);

// Turns parsed values back into the text form of `werte`, without blanks or gaps: " sp , 66"
// becomes "sp,66", and so does an empty parameter, through the default.
std::string joinedKeys(const std::vector<ChartValue>& values) {
  std::string out;
  for (const ChartValue& v : values) {
    if (!out.empty()) out += ',';
    out += v.key;
  }
  return out;
}

std::string withUnit(const ChartValue& v) {
  return v.unit.empty() ? v.label : v.label + " (" + v.unit + ")";
}

}  // namespace

void prepareChartTemplate() { gTemplate.get(); }

// The separator changes to '&' only after a parameter has been written, so skipped ones leave no
// trace: `imei` "123" and `werte` "sp,66" alone give "/verlauf?imei=123&werte=sp,66".
std::string chartURL(std::string_view imei, std::string_view from, std::string_view to, std::string_view werte) {
  std::string url = "/verlauf";
  char separator = '?';
  for (const auto& [name, value] : {std::pair{"imei", imei}, std::pair{"from", from}, std::pair{"to", to},
                                    std::pair{"werte", werte}}) {
    if (value.empty()) continue;
    url += separator;
    url += name;
    url += '=';
    // The commas between the keys stay readable.
    std::string_view rest = value;
    // For "sp,66" the loop writes "sp" and the comma and leaves "66", which the line after it
    // appends; a value without a comma skips the loop.
    for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1)) {
      url += formEscape(rest.substr(0, comma));
      url += ',';
    }
    url += formEscape(rest);
    separator = '&';
  }
  return url;
}

void handleChartPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                     const WebSettings& settings) {
  const QueryValues params(req.query);
  const std::string imei = params.get("imei");
  const std::string from = params.get("from");
  const std::string to = params.get("to");
  // Read once, so that the range and the shortcuts below count from the same moment, even around
  // midnight.
  const std::int64_t now = nowMillis();
  const auto range = chartRange(res, from, to, now);
  if (!range) return;
  auto chosen = parseChartValues(params.get("werte"));
  if (!chosen) {
    plainTextError(res, 400, chosen.error().message);
    return;
  }
  const std::string werte = joinedKeys(*chosen);
  const auto choices = readDeviceChoices(res, store, log);
  if (!choices) return;

  // Stays empty without a device; the page then offers the record's own fields and the chosen
  // values.
  std::vector<std::string> ioKeys;
  if (!imei.empty()) {
    auto session = store.OpenReadSession();
    if (!session) {
      httpError(res, log, "Datensätze nicht lesbar", session.error());
      return;
    }
    auto keys = session->ioKeys(RecordScan(imei, range->fromMs, range->toMs));
    if (!keys) {
      httpError(res, log, "Datensätze nicht lesbar", keys.error());
      return;
    }
    ioKeys = std::move(*keys);
  }
  std::vector<ChartValue> offered = chartChoices(ioKeys);
  // Compared by key alone. With the default keys and a device that sent only IO 21 in the range,
  // 66 is missing from the offer and is appended at its end.
  for (const ChartValue& v : *chosen) {  // a chosen value stays offered, sent in the range or not
    if (std::none_of(offered.begin(), offered.end(), [&v](const ChartValue& o) { return o.key == v.key; }))
      offered.push_back(v);
  }

  mustache::data d;
  d.set("HasIMEI", mustache::data(!imei.empty()));
  d.set("IMEI", imei);
  d.set("DeviceLabel", deviceLabel(imei, choices->names));
  d.set("HasIMEIs", mustache::data(!choices->imeis.empty()));
  mustache::data devices(mustache::data::type::list);
  bool listed = false;
  for (const std::string& device : choices->imeis) {
    mustache::data option;
    option.set("Value", device);
    option.set("Label", deviceLabel(device, choices->names));
    option.set("Selected", mustache::data(device == imei));
    // Passes `werte` as it came, so a link from a page without it stays without it and follows the
    // default.
    option.set("URL", chartURL(device, from, to, params.get("werte")));
    listed = listed || device == imei;
    devices.push_back(option);
  }
  if (!imei.empty() && !listed) {  // an unknown device stays chosen: its charts are empty
    mustache::data option;
    option.set("Value", imei);
    option.set("Label", deviceLabel(imei, choices->names));
    option.set("Selected", mustache::data(true));
    option.set("URL", chartURL(imei, from, to, params.get("werte")));
    devices.push_back(option);
  }
  d.set("IMEIs", devices);
  d.set("From", localInputValue(range->fromMs));
  d.set("To", localInputValue(range->toMs));
  d.set("Werte", werte);

  mustache::data values(mustache::data::type::list);
  for (const ChartValue& v : offered) {
    mustache::data option;
    option.set("Key", v.key);
    option.set("Label", withUnit(v));
    option.set("Checked", mustache::data(std::any_of(chosen->begin(), chosen->end(),
                                                     [&v](const ChartValue& c) { return c.key == v.key; })));
    values.push_back(option);
  }
  d.set("Values", values);

  const std::string today = localDate(now / 1000, 0);
  const std::string yesterday = localDate(now / 1000, -1);
  // Both ends count: today and the six days before it make seven.
  const std::string weekAgo = localDate(now / 1000, -6);
  mustache::data shortcuts(mustache::data::type::list);
  for (const auto& [label, start, end] : {std::tuple{"Heute", today, today}, std::tuple{"Gestern", yesterday, yesterday},
                                          std::tuple{"7 Tage", weekAgo, today}}) {
    mustache::data link;
    link.set("Label", std::string(label));
    link.set("URL", chartURL(imei, start, end, params.get("werte")));
    // Compared as text: a range given with clock times is not marked, even where it covers the
    // same days.
    link.set("Current", from == start && to == end ? "true" : "false");
    shortcuts.push_back(link);
  }
  d.set("Shortcuts", shortcuts);

  // Only the path is swapped, so this relies on chartURL starting with "/verlauf"; the query
  // behind it stays as built.
  std::string data = chartURL(imei, from, to, werte);
  data.replace(0, std::string_view("/verlauf").size(), "/verlauf.json");
  d.set("DataURL", data);
  d.set("TileURL", settings.tileURL);
  d.set("Zone", zoneOffsetsJSON(localOffsets(range->fromMs, range->toMs)));
  d.set("MapURL", mapURL(imei, from, to));
  d.set("ListURL", pageURL(0, kDefaultLimit, imei, 0));
  d.set("Viewer", req.viewer.empty() ? mustache::data(false) : mustache::data(req.viewer));

  answerPage(res, gTemplate, d, log, "Verlaufs-Template", mapPolicy(settings.tileURL));
}

// Leaves `res` untouched for a name it does not know, so the caller can still answer. Browsers may
// keep the script for 86,400 seconds, so a changed one can take a day to reach them.
bool serveChartAsset(HTTPResponse& res, std::string_view file) {
  if (file != "verlauf.js") return false;
  res.status = 200;
  res.set("Content-Type", "text/javascript; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Cache-Control", "public, max-age=86400");
  res.body.assign(kChartScript);
  return true;
}

}  // namespace rovelog
