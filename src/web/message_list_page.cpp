/*
 * Serves the message list page. A request goes from handleIndex, which wraps the store as
 * PageReads, to handleIndexWith. There the query text becomes a clamped PageQuery, buildPageData
 * turns that into a pageData with rows, row numbers and links, and renderPage appends the HTML to
 * the response body. Paging and reload links come from pageURL, whose output readPageQuery reads
 * back. The requests share one global template, which prepareWebTemplate parses together with
 * those of the other pages. A failed read ends the request with an error answer before any HTML is
 * written.
 */
#include "web/message_list_page.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "web/chart_page.hpp"
#include "web/commands_page.hpp"
#include "web/events_page.hpp"
#include "web/reports_page.hpp"
#include "web/export_route.hpp"
#include "web/html_template.hpp"
#include "web/fleet_page.hpp"
#include "web/map_page.hpp"
#include "web/web_url.hpp"

namespace rovelog {

extern const std::string_view kWebuiHTML;
extern const std::string_view kListScript;

namespace {

namespace mustache = kainjow::mustache;

// The reload intervals offered as links, with their labels.
constexpr std::pair<std::int64_t, std::string_view> kRefreshChoices[] = {{0, "aus"}, {10, "10s"}, {30, "30s"}};

HTMLTemplate gTemplate("webui.html", kWebuiHTML);

std::string decimal(std::int64_t v) { return std::to_string(v); }

// A text the template tests with a section: false when empty.
mustache::data textOrFalse(const std::string& text) {
  // A mustache section is closed by false or an empty list, while an empty string would still open
  // it; hence the boolean.
  if (text.empty()) return mustache::data(false);
  return mustache::data(text);
}

// Gives text, not a mustache boolean, so that the template can print it as a value. As a section
// test it would not work, since the string "false" opens a section too.
std::string trueFalse(bool b) { return b ? "true" : "false"; }

mustache::data messageData(const viewMessage& m) {
  mustache::data d;
  d.set("ID", decimal(m.ID));
  d.set("Received", m.Received);
  d.set("DeviceTime", textOrFalse(m.DeviceTime));
  d.set("IMEI", m.IMEI);
  d.set("DeviceName", textOrFalse(m.DeviceName));
  d.set("Position", textOrFalse(m.Position));
  d.set("MapLink", textOrFalse(m.MapLink));
  d.set("RouteURL", textOrFalse(m.RouteURL));
  d.set("Speed", textOrFalse(m.Speed));
  d.set("Parsed", mustache::data(m.Parsed));
  // An answer that is present but empty stays a string, so the template can tell it from no answer
  // at all.
  d.set("Answer", m.Answer ? mustache::data(*m.Answer) : mustache::data(false));
  d.set("JSON", m.JSON);
  d.set("Bytes", decimal(m.Bytes));
  // A section on the IO list repeats for each row; this flag lets the template test once whether
  // there are rows.
  d.set("HasIO", mustache::data(!m.IO.empty()));
  mustache::data io(mustache::data::type::list);
  for (const viewIO& row : m.IO) {
    mustache::data r;
    r.set("Name", textOrFalse(row.Name));
    r.set("Value", row.Value);
    r.set("Key", row.Key);
    io.push_back(r);
  }
  d.set("IO", io);
  return d;
}

// Translates the page into the keys the template looks up. Mustache data has no number type, so
// numbers go in as decimal text, and flags that open or close a section go in as booleans.
mustache::data templateData(const pageData& page) {
  mustache::data d;
  d.set("HasRefresh", mustache::data(page.Refresh != 0));
  d.set("LiveURL", textOrFalse(page.LiveURL));
  d.set("Refresh", decimal(page.Refresh));
  d.set("Total", decimal(page.Total));
  d.set("Now", page.Now);
  d.set("Viewer", textOrFalse(page.Viewer));
  d.set("MapURL", mapURL(page.IMEI, "", ""));
  d.set("ChartURL", chartURL(page.IMEI));
  d.set("Limit", decimal(page.Limit));

  d.set("HasIMEIs", mustache::data(!page.IMEIs.empty()));
  d.set("AllSelected", mustache::data(page.IMEI.empty()));
  mustache::data imeis(mustache::data::type::list);
  for (const auto& imei : page.IMEIs) {
    mustache::data option;
    option.set("Value", imei);
    option.set("Label", deviceLabel(imei, page.Names));
    option.set("Selected", mustache::data(imei == page.IMEI));
    imeis.push_back(option);
  }
  d.set("IMEIs", imeis);

  mustache::data links(mustache::data::type::list);
  for (const auto& [seconds, label] : kRefreshChoices) {
    mustache::data link;
    link.set("Label", std::string(label));
    // RefreshURL is empty in a pageData that buildPageData did not fill, and calling an empty
    // std::function throws; such a page links to "/".
    link.set("URL", page.RefreshURL ? page.RefreshURL(seconds) : std::string("/"));
    // An interval that is not among the choices, such as refresh=15, is still in force but marks
    // none of the links as current.
    link.set("Current", trueFalse(seconds == page.Refresh));
    links.push_back(link);
  }
  d.set("RefreshLinks", links);

  d.set("ExportLinks", exportLinks(page.IMEI));

  d.set("HasRows", mustache::data(!page.Messages.empty()));
  d.set("From", decimal(page.From));
  d.set("To", decimal(page.To));
  // A missing neighbour page still gets an href, because the template receives a link and a
  // disabled mark for both directions in any case.
  d.set("PrevHref", page.PrevURL.empty() ? std::string("#") : page.PrevURL);
  d.set("PrevDisabled", trueFalse(page.PrevURL.empty()));
  d.set("NextHref", page.NextURL.empty() ? std::string("#") : page.NextURL);
  d.set("NextDisabled", trueFalse(page.NextURL.empty()));

  mustache::data messages(mustache::data::type::list);
  for (const auto& m : page.Messages) messages.push_back(messageData(m));
  d.set("Messages", messages);
  return d;
}

// Needs lo <= hi. With the limits 1 and 200, 0 becomes 1 and 500 becomes 200.
std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// Each of these pages keeps its own template; a new page needs its prepare call added here to be
// parsed along with them.
void prepareWebTemplate() {
  gTemplate.get();
  prepareMapTemplate();
  prepareFleetTemplate();
  prepareEventsTemplate();
  prepareChartTemplate();
  prepareReportsTemplate();
  prepareCommandsTemplate();
}

std::int64_t atoiDefault(std::string_view text, std::int64_t fallback) {
  return parseDecimal(text).value_or(fallback);
}

// A parameter left out here must be one that readPageQuery fills with the same default, or links
// would change the view. For example offset 50, limit 25, filter "123" and refresh 10 give
// "/?imei=123&offset=50&refresh=10": the limit is the default and is dropped.
std::string pageURL(std::int64_t offset, std::int64_t limit, std::string_view filter, std::int64_t refresh) {
  std::string query;
  const auto add = [&query](std::string_view name, std::string_view value) {
    query += query.empty() ? "" : "&";
    query += formEscape(name);
    query += '=';
    query += formEscape(value);
  };
  if (!filter.empty()) add("imei", filter);
  if (limit != kDefaultLimit) add("limit", decimal(limit));
  if (offset > 0) add("offset", decimal(offset));
  if (refresh > 0) add("refresh", decimal(refresh));
  if (query.empty()) return "/";
  return "/?" + query;
}

PageQuery readPageQuery(std::string_view query) {
  const QueryValues values(query);
  PageQuery q;
  q.IMEI = values.get("imei");
  // The fallback applies before the clamp: a missing or unreadable limit gives 25, while 0 gives 1
  // and 500 gives 200. The lower bound of 1 also matters to adjustOffset, which divides by the
  // limit.
  q.Limit = clamp(atoiDefault(values.get("limit"), kDefaultLimit), 1, kMaxLimit);
  // There is no upper bound yet because the total is unknown here; buildPageData applies it
  // through adjustOffset.
  q.Offset = std::max<std::int64_t>(atoiDefault(values.get("offset"), 0), 0);
  q.Refresh = clamp(atoiDefault(values.get("refresh"), 0), 0, kMaxRefresh);
  return q;
}

std::int64_t adjustOffset(std::int64_t offset, std::int64_t total, std::int64_t limit) {
  if (offset < 0) offset = 0;
  // Integer division rounds down to a page start: with total 51 and limit 25, an offset of 75
  // becomes 50 / 25 * 25 = 50, the page that holds the last row. The limit must not be 0.
  if (total > 0 && offset >= total) offset = (total - 1) / limit * limit;
  return offset;
}

// These methods only forward to the store and pass its errors on unchanged. The store is held by
// reference and has to outlive this object.
base::Result<std::int64_t> StorePageReads::count(std::string_view imei) { return store_.CountMessages(imei); }

base::Result<std::vector<WebMessage>> StorePageReads::recent(std::string_view imei, std::int64_t limit,
                                                             std::int64_t offset) {
  return store_.RecentMessages(imei, limit, offset);
}

base::Result<std::vector<std::string>> StorePageReads::imeis() { return store_.KnownIMEIs(); }

base::Result<std::map<std::string, std::string>> StorePageReads::deviceNames() { return store_.DeviceNames(); }

base::Result<std::int64_t> StorePageReads::latestRecordID() { return store_.LatestRecordID(); }

std::expected<pageData, PageFailure> buildPageData(const PageQuery& query, PageReads& reads,
                                                   std::int64_t nowUnixSeconds, bool live) {
  pageData page;
  page.IMEI = query.IMEI;
  page.Limit = query.Limit;
  page.Refresh = query.Refresh;

  // The count comes first because the offset is corrected against it, and the rows must be read
  // with the corrected offset. The first read that fails ends the build with its own message.
  auto total = reads.count(page.IMEI);
  if (!total) return std::unexpected(PageFailure{"Anzahl konnte nicht ermittelt werden", total.error()});
  page.Total = *total;
  page.Offset = adjustOffset(query.Offset, page.Total, page.Limit);

  auto rows = reads.recent(page.IMEI, page.Limit, page.Offset);
  if (!rows) return std::unexpected(PageFailure{"Nachrichten konnten nicht gelesen werden", rows.error()});
  auto imeis = reads.imeis();
  if (!imeis) return std::unexpected(PageFailure{"IMEI-Liste konnte nicht gelesen werden", imeis.error()});
  page.IMEIs = std::move(*imeis);
  auto names = reads.deviceNames();
  if (!names) return std::unexpected(PageFailure{"Gerätenamen konnten nicht gelesen werden", names.error()});
  page.Names = std::move(*names);
  // Tests the corrected offset, so a request beyond the end that falls back to the first page can
  // follow the stream too.
  if (live && page.Offset == 0) {
    auto latest = reads.latestRecordID();
    if (!latest) return std::unexpected(PageFailure{"Datensätze konnten nicht gelesen werden", latest.error()});
    page.LiveURL = liveURL(page.IMEI, *latest);
  }

  page.Now = formatLocalClock(nowUnixSeconds);
  // Captures copies, not the page: the function travels inside the returned pageData, and a
  // reference to the local page would dangle.
  page.RefreshURL = [offset = page.Offset, limit = page.Limit, filter = page.IMEI](std::int64_t seconds) {
    return pageURL(offset, limit, filter, seconds);
  };
  const auto shown = static_cast<std::int64_t>(rows->size());
  // The last row number follows the rows actually read: offset 50 with 7 rows shows 51 to 57.
  if (page.Total > 0) {
    page.From = page.Offset + 1;
    page.To = page.Offset + shown;
  }
  // A hand-typed offset need not be a multiple of the limit; offset 10 with limit 25 leads back to
  // 0 instead of -15.
  if (page.Offset > 0)
    page.PrevURL = pageURL(std::max<std::int64_t>(page.Offset - page.Limit, 0), page.Limit, page.IMEI, page.Refresh);
  // Older messages remain only if the rows shown end before the total: 50 + 7 < 57 is false, so
  // that page has no next link.
  if (page.Offset + shown < page.Total)
    page.NextURL = pageURL(page.Offset + page.Limit, page.Limit, page.IMEI, page.Refresh);

  page.Messages.reserve(rows->size());
  for (const auto& row : *rows) {
    // This reference is the element inside page.Messages and hides the row count of the same name.
    // The name is looked up by the row's own IMEI, since an unfiltered list mixes devices.
    viewMessage& shown = page.Messages.emplace_back(toViewMessage(row));
    if (const auto named = page.Names.find(row.IMEI); named != page.Names.end()) shown.DeviceName = named->second;
  }
  return page;
}

base::Status renderPage(const pageData& page, std::string& out) {
  auto& tmpl = gTemplate.get();
  const mustache::data data = templateData(page);
  tmpl.render(data, [&out](const std::string& piece) { out += piece; });
  if (!tmpl.is_valid()) return base::fail(tmpl.error_message());
  return {};
}

void handleIndexWith(HTTPResponse& res, const HTTPRequest& req, PageReads& reads, base::Logger& log, bool live) {
  const PageQuery query = readPageQuery(req.query);
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto page = buildPageData(query, reads, static_cast<std::int64_t>(now), live);
  if (!page) {
    httpError(res, log, page.error().message, page.error().err);
    return;
  }
  page->Viewer = req.viewer;
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  // Only an estimate to avoid repeated growth: 25 rows reserve 16 + 25 = 41 KiB, and a longer page
  // still fits by growing.
  res.body.reserve(16 * 1024 + page->Messages.size() * 1024);
  // Status and headers are already set, so a failed rendering is logged and the answer keeps the
  // text rendered so far.
  if (auto rendered = renderPage(*page, res.body); !rendered) log.error("WebUI-Template", {{"err", rendered.error()}});
}

void handleIndex(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log, bool live) {
  StorePageReads reads(store);
  handleIndexWith(res, req, reads, log, live);
}

void serveListScript(HTTPResponse& res) {
  res.status = 200;
  res.set("Content-Type", "text/javascript; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  // Browsers may reuse the script for a day, so a changed script can reach them that much later
  // than the page that loads it.
  res.set("Cache-Control", "public, max-age=86400");
  res.body.assign(kListScript);
}

}  // namespace rovelog
