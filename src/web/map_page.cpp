#include "web/map_page.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/number_text.hpp"
#include "store/store.hpp"
#include "web/chart_page.hpp"
#include "web/export_route.hpp"
#include "web/html_template.hpp"
#include "web/map_data.hpp"
#include "web/message_list_page.hpp"
#include "web/web_url.hpp"
#include "web/web_view.hpp"

namespace rovelog {

extern const std::string_view kMapHTML;
extern const std::string_view kMapScript;
extern const std::string_view kZonesScript;
extern const std::string_view kLeafletScript;
extern const std::string_view kLeafletStyle;
extern const std::string_view kUplotScript;
extern const std::string_view kUplotStyle;
extern const std::string_view kLeafletMarkerIcon;
extern const std::string_view kLeafletMarkerIcon2x;
extern const std::string_view kLeafletMarkerShadow;
extern const std::string_view kLeafletLayers;
extern const std::string_view kLeafletLayers2x;

namespace {

namespace mustache = kainjow::mustache;

HTMLTemplate gTemplate("karte.html", kMapHTML);

struct Asset {
  std::string_view file;
  std::string_view contentType;
  const std::string_view& bytes;
};

const Asset kAssets[] = {
    {"karte.js", "text/javascript; charset=utf-8", kMapScript},
    {"zonen.js", "text/javascript; charset=utf-8", kZonesScript},
    {"leaflet.js", "text/javascript; charset=utf-8", kLeafletScript},
    {"leaflet.css", "text/css; charset=utf-8", kLeafletStyle},
    // The chart library of the reports and the value charts.
    {"uplot.js", "text/javascript; charset=utf-8", kUplotScript},
    {"uplot.css", "text/css; charset=utf-8", kUplotStyle},
    {"images/marker-icon.png", "image/png", kLeafletMarkerIcon},
    {"images/marker-icon-2x.png", "image/png", kLeafletMarkerIcon2x},
    {"images/marker-shadow.png", "image/png", kLeafletMarkerShadow},
    {"images/layers.png", "image/png", kLeafletLayers},
    {"images/layers-2x.png", "image/png", kLeafletLayers2x},
};

// How many instants localOffsets looks at between the range's ends, at most:
// an hour apart, or further on ranges longer than this many hours. Zones
// change their offset months apart, so no change slips between two of them.
constexpr std::int64_t kZoneSamples = 4096;
constexpr std::int64_t kHourS = 60 * 60;

std::int64_t offsetAt(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

}  // namespace

void prepareMapTemplate() { gTemplate.get(); }

std::string localDate(std::int64_t nowSeconds, int days) {
  const auto t = static_cast<std::time_t>(nowSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  tm.tm_mday += days;
  tm.tm_hour = 12;  // clear of any change of summer time
  tm.tm_isdst = -1;
  if (std::mktime(&tm) == static_cast<std::time_t>(-1)) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

std::string mapURL(std::string_view imei, std::string_view from, std::string_view to) {
  return queryURL("/karte", {{"imei", imei}, {"from", from}, {"to", to}});
}

std::string liveURL(std::string_view imei, std::int64_t afterID) {
  std::string url = "/live?";
  if (!imei.empty()) {
    url += "imei=";
    url += formEscape(imei);
    url += '&';
  }
  url += "lastEventId=";
  url += std::to_string(std::max<std::int64_t>(afterID, 0));
  return url;
}

std::vector<RangeShortcut> rangeShortcuts(std::string_view imei, std::string_view from, std::string_view to,
                                          std::int64_t nowSeconds) {
  const std::string today = localDate(nowSeconds, 0);
  const std::string yesterday = localDate(nowSeconds, -1);
  const std::string weekAgo = localDate(nowSeconds, -6);
  std::vector<RangeShortcut> out;
  for (const auto& [label, start, end] : {std::tuple{"Heute", today, today}, std::tuple{"Gestern", yesterday, yesterday},
                                          std::tuple{"7 Tage", weekAgo, today}})
    out.push_back({label, mapURL(imei, start, end), from == start && to == end});
  return out;
}

std::string localInputValue(std::int64_t unixMillis) {
  std::string text = formatDeviceTime(unixMillis);  // "YYYY-MM-DD HH:MM:SS"
  if (text.size() < 16) return "";
  text.resize(16);
  text[10] = 'T';
  return text;
}

std::vector<ZoneOffset> localOffsets(std::int64_t fromMs, std::int64_t toMs) {
  const std::int64_t from = base::floorDiv(fromMs, 1000);
  const std::int64_t to = std::max(from, base::floorDiv(toMs, 1000));
  std::vector<ZoneOffset> out{{from * 1000, offsetAt(from)}};
  const std::int64_t step = std::max(kHourS, (to - from) / kZoneSamples + 1);
  std::int64_t before = from;
  while (before < to) {
    const std::int64_t after = to - before > step ? before + step : to;
    if (offsetAt(after) != out.back().offsetS) {
      // The first second of the new offset.
      std::int64_t lo = before, hi = after;
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (offsetAt(mid) == out.back().offsetS ? lo : hi) = mid;
      }
      out.push_back({hi * 1000, offsetAt(hi)});
    }
    before = after;
  }
  return out;
}

std::string zoneOffsetsJSON(const std::vector<ZoneOffset>& offsets) {
  std::string out = "[";
  for (const ZoneOffset& z : offsets) {
    if (out.size() > 1) out += ',';
    out += '[' + std::to_string(z.fromMs) + ',' + std::to_string(z.offsetS) + ']';
  }
  out += ']';
  return out;
}

std::string mapPolicy(std::string_view tileURL) {
  std::string images = "'self' data:";
  // The configuration admits only "scheme://host…"; anything else allows no tile server.
  if (const std::size_t scheme = tileURL.find("://"); scheme != std::string_view::npos) {
    // The tile server's origin; a placeholder in the host ("{s}.tile…")
    // stands for any subdomain.
    const std::size_t hostStart = scheme + 3;
    const std::size_t hostEnd = tileURL.find('/', hostStart);
    std::string origin(tileURL.substr(0, hostEnd));
    const std::string host(tileURL.substr(hostStart, hostEnd - hostStart));
    if (host.find('{') != std::string::npos) {
      const std::size_t dot = host.find('.');
      origin = host.starts_with("{s}.") && dot != std::string::npos
                   ? std::string(tileURL.substr(0, hostStart)) + "*" + host.substr(dot)
                   : std::string(tileURL.substr(0, hostStart - 2));  // the scheme only, "https:"
    }
    images += ' ';
    images += origin;
  }
  return "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + images +
         "; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
}

std::optional<DeviceChoices> readDeviceChoices(HTTPResponse& res, Store& store, base::Logger& log) {
  auto known = store.KnownIMEIs();
  if (!known) {
    httpError(res, log, "Geräteliste nicht lesbar", known.error());
    return std::nullopt;
  }
  auto names = store.DeviceNames();
  if (!names) {
    httpError(res, log, "Gerätenamen nicht lesbar", names.error());
    return std::nullopt;
  }
  return DeviceChoices{std::move(*known), std::move(*names)};
}

void handleMapPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                   const WebSettings& settings) {
  const QueryValues values(req.query);
  const std::string imei = values.get("imei");
  const std::string from = values.get("from");
  const std::string to = values.get("to");
  const std::int64_t now = nowMillis();
  const auto range = requestRange(res, values, now);
  if (!range) return;
  const auto choices = readDeviceChoices(res, store, log);
  if (!choices) return;
  const auto& known = choices->imeis;
  const auto& names = choices->names;

  mustache::data d;
  d.set("HasIMEI", mustache::data(!imei.empty()));
  d.set("IMEI", imei);
  d.set("DeviceLabel", deviceLabel(imei, names));
  d.set("HasIMEIs", mustache::data(!known.empty()));
  mustache::data imeis(mustache::data::type::list);
  bool listed = false;
  for (const std::string& device : known) {
    mustache::data option;
    option.set("Value", device);
    option.set("Label", deviceLabel(device, names));
    option.set("Selected", mustache::data(device == imei));
    option.set("MapURL", mapURL(device, from, to));
    listed = listed || device == imei;
    imeis.push_back(option);
  }
  if (!imei.empty() && !listed) {  // an unknown device stays chosen: its map is empty
    mustache::data option;
    option.set("Value", imei);
    option.set("Label", deviceLabel(imei, names));
    option.set("Selected", mustache::data(true));
    option.set("MapURL", mapURL(imei, from, to));
    imeis.push_back(option);
  }
  d.set("IMEIs", imeis);
  d.set("From", localInputValue(range->fromMs));
  d.set("To", localInputValue(range->toMs));
  mustache::data shortcuts(mustache::data::type::list);
  for (const RangeShortcut& s : rangeShortcuts(imei, from, to, now / 1000)) {
    mustache::data link;
    link.set("Label", s.label);
    link.set("URL", s.url);
    link.set("Current", s.current ? "true" : "false");
    shortcuts.push_back(link);
  }
  d.set("Shortcuts", shortcuts);
  std::string data = mapURL(imei, from, to);
  data.replace(0, std::string_view("/karte").size(), "/karte.geojson");
  d.set("DataURL", data);
  std::string eventsURL = mapURL(imei, from, to);
  eventsURL.replace(0, std::string_view("/karte").size(), "/karte/ereignisse.json");
  d.set("EventsURL", eventsURL);
  d.set("TileURL", settings.tileURL);
  d.set("Zone", zoneOffsetsJSON(localOffsets(range->fromMs, range->toMs)));
  // A range that reaches now grows while the page is open.
  d.set("Live", mustache::data(false));
  if (settings.live && !imei.empty() && (to.empty() || range->toMs >= now)) {
    auto latest = store.LatestRecordID();
    if (!latest) {
      httpError(res, log, "Datensätze nicht lesbar", latest.error());
      return;
    }
    d.set("Live", liveURL(imei, *latest));
    d.set("FromMs", std::to_string(range->fromMs));
    d.set("ToMs", to.empty() ? std::string() : std::to_string(range->toMs));
  }
  d.set("ListURL", pageURL(0, kDefaultLimit, imei, 0));
  d.set("ChartURL", chartURL(imei, from, to));
  d.set("ExportLinks", exportLinks(imei, from, to));
  d.set("Viewer", req.viewer.empty() ? mustache::data(false) : mustache::data(req.viewer));

  answerPage(res, gTemplate, d, log, "Karten-Template", mapPolicy(settings.tileURL));
}

bool serveMapAsset(HTTPResponse& res, std::string_view file) {
  for (const Asset& asset : kAssets) {
    if (asset.file != file) continue;
    res.status = 200;
    res.set("Content-Type", asset.contentType);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Cache-Control", "public, max-age=86400");
    res.body.assign(asset.bytes);
    return true;
  }
  return false;
}

}  // namespace rovelog
