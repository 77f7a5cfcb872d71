// The events page on a real SQLite store: its rows (time, device, label,
// details in words, map link), its filters, its pages and their bounds, the
// answers to bad filters, HTML escaping, and the links to it from the other
// pages; the map's events of a range; the zones in force as GeoJSON.
#include "web/events_page.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "events/geofence.hpp"
#include "events/geofence_watch.hpp"
#include "store/store_fixture.hpp"
#include "support/scoped_time_zone.hpp"
#include "web/map_events.hpp"
#include "web/message_list_page.hpp"

namespace rovelog {
namespace {

constexpr const char* kA = "350000000000001";
constexpr const char* kB = "350000000000002";
// 2026-12-17T08:00:00+01:00.
constexpr std::int64_t kStart = 1797490800000;
constexpr std::int64_t kMinute = 60 * 1000;

bool contains(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

class EventsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareWebTemplate();
    store_ = testing::openOrFail(dir_.file("events.db"));
  }
  HTTPResponse get(std::string_view target) {
    HTTPResponse res;
    HTTPRequest req = parseTarget("GET", target);
    routeRequest(res, req, *store_, log_, settings_);
    return res;
  }
  // A record of `imei` at `ts` with one event of `type`; the event's id.
  std::int64_t event(const std::string& imei, std::int64_t ts, const std::string& type,
                     const std::string& details = "{}") {
    const auto raw = store_->SaveRaw(imei + "/data", imei, "{}");
    EXPECT_TRUE(raw);
    Record r;
    r.TS = ts;
    r.Lat = 52.5;
    r.Lon = 13.4;
    const std::vector<NewEvent> events = {{ts, type, details}};
    auto saved = store_->SaveRecord(raw.value_or(0), imei, r, events);
    EXPECT_TRUE(saved) << saved.error().message;
    return saved && !saved->eventIDs.empty() ? saved->eventIDs[0] : 0;
  }
  // The ids of the rows shown, in their order.
  static std::vector<std::int64_t> rowIDs(const std::string& body) {
    std::vector<std::int64_t> ids;
    const std::regex row(R"re(<tr data-id="(\d+)")re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it)
      ids.push_back(std::stoll((*it)[1]));
    return ids;
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view line) { lines_.emplace_back(line); }};
  WebSettings settings_{};
  testing::ScopedTimeZone zone_{testing::kCentralEuropeanTime};
};

TEST_F(EventsPage, ARowShowsTimeDeviceLabelDetailsAndMapLink) {
  ASSERT_TRUE(store_->SetDeviceName(kA, "Transporter <1>"));
  const std::int64_t id = event(kA, kStart + 5 * kMinute, "geofence_enter", R"({"zone":"Depot <b>&"})");
  const HTTPResponse res = get("/ereignisse");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rowIDs(res.body), std::vector<std::int64_t>{id});
  EXPECT_TRUE(contains(res.body, "<td class=\"time\">2026-12-17 08:05:00</td>")) << res.body;
  EXPECT_TRUE(contains(res.body, "<span class=\"name\">Transporter &lt;1&gt;</span>"));
  EXPECT_TRUE(contains(res.body, kA));
  EXPECT_TRUE(contains(res.body, "<span class=\"label\">Zone betreten</span>"));
  EXPECT_TRUE(contains(res.body, "Zone „Depot &lt;b&gt;&amp;“"));
  EXPECT_FALSE(contains(res.body, "<b>&"));
  // The device's map from an hour before to an hour after.
  EXPECT_TRUE(contains(res.body, "href=\"/karte?imei=350000000000001&amp;from=2026-12-17T07%3A05&amp;"
                                 "to=2026-12-17T09%3A05\""))
      << res.body;
  // The filter offers the device by name and IMEI and every type by its label.
  EXPECT_TRUE(contains(res.body, "<option value=\"350000000000001\">Transporter &lt;1&gt; (350000000000001)</option>"));
  EXPECT_TRUE(contains(res.body, "<option value=\"ignition_on\">Zündung an</option>"));
  EXPECT_TRUE(contains(res.body, "<option value=\"offline\">Gerät offline</option>"));
}

TEST_F(EventsPage, FiltersByDeviceTypeAndRange) {
  const std::int64_t a1 = event(kA, kStart, "ignition_on");
  const std::int64_t b1 = event(kB, kStart + 10 * kMinute, "ignition_on");
  const std::int64_t a2 = event(kA, kStart + 20 * kMinute, "overspeed", R"({"maxSpeed":100,"durationS":20,"start":0})");
  const std::int64_t a3 = event(kA, kStart + 30 * kMinute, "ignition_off");
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"", {a3, a2, b1, a1}},
      {"?imei=350000000000001", {a3, a2, a1}},
      {"?type=ignition_on", {b1, a1}},
      {"?imei=350000000000002&type=ignition_on", {b1}},
      {"?imei=350000000000003", {}},
      {"?from=2026-12-17T08%3A10", {a3, a2, b1}},
      {"?to=2026-12-17T08%3A20", {b1, a1}},  // the end is not in the range
      {"?from=2026-12-17T08%3A05&to=2026-12-17T08%3A25&imei=350000000000001", {a2}},
      {"?from=2026-12-17&to=2026-12-17", {a3, a2, b1, a1}},  // a date takes in the whole day
      {"?type=", {a3, a2, b1, a1}},
  };
  for (const Case& c : cases) {
    const HTTPResponse res = get("/ereignisse" + c.query);
    ASSERT_EQ(res.status, 200u) << c.query << ": " << res.body;
    EXPECT_EQ(rowIDs(res.body), c.ids) << c.query;
    if (c.ids.empty()) {
      EXPECT_TRUE(contains(res.body, "Keine Ereignisse gefunden.")) << c.query;
    }
  }
  // The chosen filters stay chosen.
  const HTTPResponse res = get("/ereignisse?imei=350000000000002&type=ignition_on&from=2026-12-17T08%3A00");
  EXPECT_TRUE(contains(res.body, "<option value=\"350000000000002\" selected>"));
  EXPECT_TRUE(contains(res.body, "<option value=\"ignition_on\" selected>Zündung an</option>"));
  EXPECT_TRUE(contains(res.body, "value=\"2026-12-17T08:00\""));
}

TEST_F(EventsPage, PagesAndTheirBounds) {
  std::vector<std::int64_t> ids;  // oldest first
  for (int i = 0; i < 5; ++i) ids.push_back(event(kA, kStart + i * kMinute, "ignition_on"));
  {
    const HTTPResponse res = get("/ereignisse?type=ignition_on&limit=2");
    EXPECT_EQ(rowIDs(res.body), (std::vector<std::int64_t>{ids[4], ids[3]}));
    EXPECT_TRUE(contains(res.body, "1–2 von 5"));
    EXPECT_TRUE(contains(res.body, "<a class=\"btn\" href=\"#\" aria-disabled=\"true\">← neuer</a>"));
    EXPECT_TRUE(contains(res.body, "href=\"/ereignisse?type=ignition_on&amp;limit=2&amp;offset=2\" "
                                   "aria-disabled=\"false\">älter →</a>"))
        << res.body;
    EXPECT_TRUE(contains(res.body, "<input type=\"hidden\" name=\"limit\" value=\"2\">"));
  }
  {
    const HTTPResponse res = get("/ereignisse?type=ignition_on&limit=2&offset=2");
    EXPECT_EQ(rowIDs(res.body), (std::vector<std::int64_t>{ids[2], ids[1]}));
    EXPECT_TRUE(
        contains(res.body, "href=\"/ereignisse?type=ignition_on&amp;limit=2\" aria-disabled=\"false\">← neuer"));
  }
  // Past the end: the last page.
  EXPECT_EQ(rowIDs(get("/ereignisse?limit=2&offset=99").body), std::vector<std::int64_t>{ids[0]});
  // Bad numbers are their defaults; a limit beyond the bound is the bound.
  EXPECT_EQ(rowIDs(get("/ereignisse?limit=abc&offset=-3").body).size(), 5u);
  EXPECT_TRUE(contains(get("/ereignisse?limit=100000").body, "name=\"limit\" value=\"200\""));
  EXPECT_EQ(readEventPageQuery("limit=100000").limit, kEventPageMaxLimit);
  EXPECT_EQ(readEventPageQuery("limit=0").limit, 1);
}

TEST_F(EventsPage, BadFiltersAreOneLine) {
  event(kA, kStart, "ignition_on");
  const struct {
    std::string query;
    std::string line;
  } cases[] = {
      {"?type=ignition", "unbekannter Ereignistyp\n"},
      {"?type=%3Cscript%3E", "unbekannter Ereignistyp\n"},
      {"?from=gestern", ""},
      {"?from=2026-12-18&to=2026-12-17", ""},
  };
  for (const auto& c : cases) {
    const HTTPResponse res = get("/ereignisse" + c.query);
    EXPECT_EQ(res.status, 400u) << c.query;
    EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8") << c.query;
    EXPECT_EQ(std::count(res.body.begin(), res.body.end(), '\n'), 1) << c.query << ": " << res.body;
    if (!c.line.empty()) {
      EXPECT_EQ(res.body, c.line) << c.query;
    }
  }
}

TEST_F(EventsPage, TheOtherPagesLinkToIt) {
  for (const std::string target : {"/", "/flotte", "/karte"}) {
    const HTTPResponse res = get(target);
    ASSERT_EQ(res.status, 200u) << target;
    EXPECT_TRUE(contains(res.body, "<a class=\"btn\" href=\"/ereignisse\">Ereignisse</a>")) << target;
  }
}

// The map's events: the device's range, newest first, with label, local time
// and details in words, read back as JSON; bounded; 400 without a device.
TEST_F(EventsPage, TheMapsEventsOfARange) {
  namespace json = boost::json;
  const std::int64_t inside = event(kA, kStart + 10 * kMinute, "geofence_exit", R"({"zone":"Hof \"A\""})");
  const std::int64_t newest = event(kA, kStart + 50 * kMinute, "ignition_off");
  event(kA, kStart + 3 * 60 * kMinute, "ignition_on");  // after the range
  event(kB, kStart + 20 * kMinute, "ignition_on");      // another device
  const HTTPResponse res =
      get("/karte/ereignisse.json?imei=350000000000001&from=2026-12-17T08%3A00&to=2026-12-17T09%3A00");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.get("Content-Type"), "application/json; charset=utf-8");
  const json::value doc = json::parse(res.body);
  const json::value expected = json::parse(R"({"events":[
      {"id":)" + std::to_string(newest) + R"(,"ts":1797493800000,"type":"ignition_off","label":"Zündung aus",
       "time":"2026-12-17 08:50:00","text":""},
      {"id":)" + std::to_string(inside) + R"(,"ts":1797491400000,"type":"geofence_exit","label":"Zone verlassen",
       "time":"2026-12-17 08:10:00","text":"Zone „Hof \"A\"“"}],"more":false})");
  EXPECT_EQ(doc, expected) << res.body;
  // The map page asks for them over its own range.
  EXPECT_TRUE(contains(get("/karte?imei=350000000000001&from=2026-12-17").body,
                       "data-events=\"/karte/ereignisse.json?imei=350000000000001&amp;from=2026-12-17\""));

  for (const std::string target : {"/karte/ereignisse.json", "/karte/ereignisse.json?imei=1&from=morgen"}) {
    const HTTPResponse bad = get(target);
    EXPECT_EQ(bad.status, 400u) << target;
    EXPECT_EQ(std::count(bad.body.begin(), bad.body.end(), '\n'), 1) << target;
  }
}

TEST_F(EventsPage, TheMapsEventsAreBounded) {
  const auto raw = store_->SaveRaw("x/data", kA, "{}");
  ASSERT_TRUE(raw);
  Record r;
  r.TS = kStart;
  std::vector<NewEvent> many;
  for (std::int64_t i = 0; i <= kMaxMapEvents; ++i) many.push_back({kStart + i, "crash", R"({"value":1})"});
  ASSERT_TRUE(store_->SaveRecord(*raw, kA, r, many));
  const HTTPResponse res = get("/karte/ereignisse.json?imei=350000000000001&from=2026-12-17&to=2026-12-17");
  ASSERT_EQ(res.status, 200u);
  const boost::json::value doc = boost::json::parse(res.body);
  EXPECT_EQ(doc.at("events").as_array().size(), static_cast<std::size_t>(kMaxMapEvents));
  EXPECT_EQ(doc.at("events").at(0).at("ts").as_int64(), kStart + kMaxMapEvents);  // the newest
  EXPECT_EQ(doc.at("more"), true);
}

// /zonen.geojson is the text of the zone file in force: the one read at the
// start, then a changed one, and still that one while a broken one lies
// there; an empty collection without zones.
TEST_F(EventsPage, TheZonesInForce) {
  const std::string empty = R"({"type":"FeatureCollection","features":[]})";
  EXPECT_EQ(get("/zonen.geojson").body, empty);

  const std::string path = dir_.file("zonen.geojson");
  const auto write = [&path](const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  };
  const std::string first =
      R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"Hof <1>","radius":50},)"
      R"("geometry":{"type":"Point","coordinates":[13.4,52.5]}}]})";
  const std::string second =
      R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"Lager"},)"
      R"("geometry":{"type":"Polygon","coordinates":[[[13,52],[13.1,52],[13.1,52.1],[13,52]]]}}]})";
  write(first);
  events::ZoneFileWatch watch(path, log_);
  ASSERT_TRUE(watch.loadInitial());
  settings_.zones = [&watch] { return watch.current(); };
  const HTTPResponse res = get("/zonen.geojson");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.get("Content-Type"), "application/geo+json");
  EXPECT_EQ(res.body, first);

  write(second + "\n");
  // The stamp of the file may stay the same within a second: wait for its change to be seen.
  for (int i = 0; i < 300 && watch.poll() != events::ZoneFileWatch::PollResult::Loaded; ++i)
    std::ofstream(path, std::ios::app) << ' ';
  EXPECT_TRUE(get("/zonen.geojson").body.starts_with(second));

  write("{kaputt");
  for (int i = 0; i < 300 && watch.poll() != events::ZoneFileWatch::PollResult::Failed; ++i)
    std::ofstream(path, std::ios::app) << ' ';
  EXPECT_TRUE(get("/zonen.geojson").body.starts_with(second));

  settings_.zones = [] { return std::shared_ptr<const events::Zones>(); };
  EXPECT_EQ(get("/zonen.geojson").body, empty);
}

}  // namespace
}  // namespace rovelog
