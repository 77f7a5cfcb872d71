/*
 * Checks the HTML map page and the pure helpers behind it: the content security policy, the range
 * shortcuts and the list of local time offsets. The helpers are called directly with tables of
 * inputs, while the page tests send requests through `routeRequest` against a store that knows two
 * devices. Pages are matched by fragments of their markup, so the attributes that hand the route,
 * the tiles, the zone and the live stream to the page's script are pinned to the letter. Tests
 * change the fixture's settings between requests, and each request sees the current ones.
 */
#include "web/map_page.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "live/live_feed.hpp"
#include "store/store_fixture.hpp"
#include "support/scoped_time_zone.hpp"
#include "trips/time_range.hpp"

namespace rovelog {
namespace {

bool contains(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

// The policy has to let the browser load tiles without opening more hosts than the tile URL needs.
// The origin keeps its scheme and port but loses the path, and the `{s}` placeholder, which stands
// for a whole subdomain label, becomes the wildcard `*`. A placeholder that is only part of a
// label has no such form in a policy, so `tiles-{z}` falls back to the scheme `https:`.
TEST(MapPolicy, AllowsImagesFromTheTileServerOnly) {
  const std::string fixed =
      "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  struct Case {
    std::string tileURL, images;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", " https://tile.openstreetmap.org"},
      {"http://127.0.0.1:8999/tiles/{z}/{x}/{y}.png", " http://127.0.0.1:8999"},
      {"https://{s}.tile.example.org/{z}/{x}/{y}.png", " https://*.tile.example.org"},
      {"https://tiles-{z}.example.org/{x}/{y}.png", " https:"},
  };
  for (const auto& c : cases) {
    // Compares the whole header, so a directive added, dropped or moved in `mapPolicy` shows up
    // here.
    EXPECT_EQ(mapPolicy(c.tileURL),
              fixed + c.images + "; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
        << c.tileURL;
  }
}

TEST(RangeShortcuts, TodayYesterdayAndAWeekInLocalDates) {
  const testing::ScopedTimeZone zone(testing::kCentralEuropeanTime);
  // In seconds: 1798758000 is 2026-12-31T23:00Z, midnight in UTC+1. Twenty minutes later a date
  // taken from UTC would still call this day yesterday.
  const std::int64_t earlyJan1 = 1798758000 + 20 * 60;  // 2027-01-01T00:20 local, still 2026 in UTC
  // The range passed in is the whole of December 31, which at this moment is yesterday, so the
  // second link is the one marked as current.
  const auto links = rangeShortcuts("356307042441013", "2026-12-31", "2026-12-31", earlyJan1);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].label, "Heute");
  EXPECT_EQ(links[0].url, "/karte?imei=356307042441013&from=2027-01-01&to=2027-01-01");
  EXPECT_FALSE(links[0].current);
  EXPECT_EQ(links[1].url, "/karte?imei=356307042441013&from=2026-12-31&to=2026-12-31");
  EXPECT_TRUE(links[1].current);
  EXPECT_EQ(links[2].label, "7 Tage");
  // Seven days counted with today: December 26 to 31 and January 1.
  EXPECT_EQ(links[2].url, "/karte?imei=356307042441013&from=2026-12-26&to=2027-01-01");
  // Takes milliseconds, unlike `rangeShortcuts`, which takes seconds.
  EXPECT_EQ(localInputValue(earlyJan1 * 1000), "2027-01-01T00:20");
  // An empty start is left out of the URL instead of appearing as `from=`. Values are
  // form-encoded: a space becomes `+`, the colon `%3A`.
  EXPECT_EQ(mapURL("a&b c", "", "2027-01-01T08:00"), "/karte?imei=a%26b+c&to=2027-01-01T08%3A00");
}

// The offsets of local time over a range: the one at its start and each
// change, to the second, also on ranges long enough to be looked at in steps
// of more than an hour.
TEST(LocalOffsets, FindEveryChangeOfTheZone) {
  const testing::ScopedTimeZone zone(testing::kCentralEuropeanTime);
  constexpr std::int64_t kDay = 24 * 60 * 60 * 1000;
  constexpr std::int64_t mar28 = 1774652400000;       // 2026-03-28T00:00 local (UTC+1)
  constexpr std::int64_t summerFrom = 1774746000000;  // 2026-03-29T01:00Z: 02:00 becomes 03:00
  constexpr std::int64_t winterFrom = 1792890000000;  // 2026-10-25T01:00Z: 03:00 becomes 02:00
  constexpr std::int64_t summer2027 = 1806195600000;  // 2027-03-28T01:00Z
  struct Case {
    std::int64_t fromMs, toMs;
    std::vector<ZoneOffset> offsets;
  };
  // The end of a range counts: a range ending exactly at a change lists it. A range starting
  // exactly at a change has one entry with the new offset, not two. The 400 days run to May 2027
  // and cross three changes. In the last case the range is a single instant half a second after
  // midnight; it still yields an offset, and its start is rounded down to the full second.
  const std::vector<Case> cases = {
      {mar28, mar28 + kDay, {{mar28, 3600}}},
      {mar28, mar28 + 2 * kDay, {{mar28, 3600}, {summerFrom, 7200}}},
      {summerFrom - 1000, summerFrom, {{summerFrom - 1000, 3600}, {summerFrom, 7200}}},
      {summerFrom, summerFrom + kDay, {{summerFrom, 7200}}},
      {mar28, mar28 + 400 * kDay, {{mar28, 3600}, {summerFrom, 7200}, {winterFrom, 3600}, {summer2027, 7200}}},
      {mar28 + 500, mar28 + 500, {{mar28, 3600}}},
  };
  for (const auto& c : cases) EXPECT_EQ(localOffsets(c.fromMs, c.toMs), c.offsets) << c.fromMs << ".." << c.toMs;
  // The form the page carries in `data-zone`: pairs of a start in milliseconds and an offset in
  // seconds.
  EXPECT_EQ(zoneOffsetsJSON({{mar28, 3600}, {summerFrom, 7200}}), "[[1774652400000,3600],[1774746000000,7200]]");

  // Twenty years are looked at more than an hour apart, and still every
  // change is found: at 01:00 UTC on the last Sunday of March or October.
  const auto years = localOffsets(mar28, mar28 + 7305 * kDay);  // to 2046-03-28, past that March's change
  // The entry for the start, the March changes of 2026 to 2046 and the October changes of 2026 to
  // 2045.
  ASSERT_EQ(years.size(), 1u + 21 + 20);
  // Entry 0 is the start of the range, not a change, so the loop skips it. From there the changes
  // alternate: odd entries go to summer time, even ones back.
  for (std::size_t i = 1; i < years.size(); ++i) {
    const auto t = static_cast<std::time_t>(years[i].fromMs / 1000);
    std::tm utc{};
    // Broken down in UTC, because the process zone is the very thing under test.
    ASSERT_NE(gmtime_r(&t, &utc), nullptr);
    EXPECT_EQ(years[i].fromMs % 1000, 0);
    EXPECT_EQ(utc.tm_wday, 0) << i;
    EXPECT_EQ(utc.tm_hour * 60 + utc.tm_min, 60) << i;
    // March and October have 31 days, so their last Sunday falls on the 25th or later.
    EXPECT_GT(utc.tm_mday, 24) << i;
    // `tm_mon` counts from 0: 2 is March, 9 is October.
    EXPECT_EQ(utc.tm_mon, i % 2 == 1 ? 2 : 9) << i;
    EXPECT_EQ(years[i].offsetS, i % 2 == 1 ? 7200 : 3600) << i;
  }
}

// Gives each test its own database, settings and zone. Members are destroyed in reverse order, so
// the fixture lets go of the store before the directory holding its file goes away. All members
// exist before SetUp runs, so the store is already opened under the test's zone.
class MapPage : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::openOrFail(dir_.file("map.db"));
    // A raw message is enough to make a device known to the page; neither device has a record yet.
    for (const char* imei : {"356307042441013", "490154203237518"}) ASSERT_TRUE(store_->SaveRaw("t", imei, "{}"));
  }
  // Passes the settings as they are at the time of the call, so a test can change the tile URL or
  // the feed between two requests.
  HTTPResponse get(std::string_view target, std::string method = "GET") {
    HTTPResponse res;
    HTTPRequest req = parseTarget(std::move(method), target);
    routeRequest(res, req, *store_, log_, settings_);
    return res;
  }
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  base::Logger log_{[](std::string_view) {}};
  WebSettings settings_{"https://tile.openstreetmap.org/{z}/{x}/{y}.png"};
  testing::ScopedTimeZone zone_{testing::kCentralEuropeanTime};
};

// One device and one local day, checked in each place where the page repeats them: the form, the
// data attributes and the links.
TEST_F(MapPage, DrawsTheChosenDeviceAndRange) {
  const HTTPResponse res = get("/karte?imei=356307042441013&from=2026-12-17&to=2026-12-17");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(res.get("Content-Security-Policy"), "img-src 'self' data: https://tile.openstreetmap.org;"));
  const std::string& html = res.body;
  EXPECT_TRUE(contains(html, "<option value=\"356307042441013\" selected>356307042441013</option>"));
  EXPECT_TRUE(contains(html, "<option value=\"490154203237518\">490154203237518</option>"));
  EXPECT_TRUE(contains(html, "value=\"2026-12-17T00:00\""));
  // The end given as a date includes that day, so the input shows the following midnight. The
  // route URL below keeps the date as it was sent and leaves the conversion to the route.
  EXPECT_TRUE(contains(html, "id=\"to\" name=\"to\" value=\"2026-12-18T00:00\""));
  EXPECT_TRUE(contains(html, "data-route=\"/karte.geojson?imei=356307042441013&amp;from=2026-12-17&amp;to=2026-12-17\""));
  EXPECT_TRUE(contains(html, "data-tiles=\"https://tile.openstreetmap.org/{z}/{x}/{y}.png\""));
  EXPECT_TRUE(contains(html, "data-attribution=\"© OpenStreetMap-Mitwirkende\""));
  // The local day starts at 23:00 UTC; the replay's clock counts from that offset.
  EXPECT_TRUE(contains(html, "data-zone=\"[[1797462000000,3600]]\""));
  EXPECT_TRUE(contains(html, "<h2 id=\"replay-title\">Wiedergabe</h2>"));
  EXPECT_TRUE(contains(html, "<label for=\"replay-speed\">Geschwindigkeit</label>"));
  EXPECT_TRUE(contains(html, "<a class=\"btn\" href=\"/?imei=356307042441013\">Nachrichten</a>"));
  EXPECT_TRUE(contains(html, ">Heute</a>"));
  EXPECT_TRUE(contains(html, "<script src=\"/karte/leaflet.js\"></script>"));
  // The heading of the device choice must not appear once a device is given.
  EXPECT_FALSE(contains(html, "Gerät wählen"));
}

// With a live stream a range that reaches now (no end, or one not yet come)
// follows it from the newest record, within the range; a past one does not.
TEST_F(MapPage, ARangeReachingNowFollowsTheLiveStream) {
  const auto raw = store_->SaveRaw("t", "356307042441013", "{}");
  ASSERT_TRUE(raw);
  Record r;
  // The three records share this timestamp and have no position; what the stream link needs is the
  // newest id, 3.
  r.TS = 1797490800000;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->SaveRecord(*raw, "356307042441013", r));
  const std::string stream = "data-live=\"/live?imei=356307042441013&amp;lastEventId=3\"";
  // Worked out with the range parser, so the expected `data-to` follows the rule that a date as
  // end includes its day.
  const std::string future = std::to_string(*parseRangeEnd("2999-01-01"));
  struct Case {
    std::string query;
    bool withFeed;
    std::string live;  // "" for no stream, else the data attributes after data-from
  };
  // An open end is an empty `data-to`, which differs from having no live attributes at all.
  const std::vector<Case> cases = {
      {"imei=356307042441013", true, " data-to=\"\""},
      {"imei=356307042441013&from=2026-12-17", true, " data-to=\"\""},
      {"imei=356307042441013&from=2026-12-17&to=2999-01-01", true, " data-to=\"" + future + "\""},
      {"imei=356307042441013&from=2026-12-17&to=2026-12-17", true, ""},
      {"imei=356307042441013", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.withFeed ? " with a feed" : ""));
    // A null feed stands for a server without a live stream; then even an open range stays still.
    settings_.live = c.withFeed ? std::make_shared<live::Feed>() : nullptr;
    const HTTPResponse res = get("/karte?" + c.query);
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(contains(res.body, stream), !c.live.empty());
    EXPECT_EQ(contains(res.body, " data-from=\""), !c.live.empty());
    if (!c.live.empty()) {
      // The leading quote closes the value of `data-from`, so this also fixes the order of the
      // attributes: start, end, attribution.
      EXPECT_TRUE(contains(res.body, "\"" + c.live + " data-attribution=")) << res.body;
    }
  }
  // The start is the range's, as its input shows it.
  settings_.live = std::make_shared<live::Feed>();
  const std::string from = std::to_string(*parseTimePoint("2026-12-17"));
  EXPECT_TRUE(contains(get("/karte?imei=356307042441013&from=2026-12-17").body, " data-from=\"" + from + "\""));
  // A page without a device has no map to follow.
  EXPECT_FALSE(contains(get("/karte").body, "data-live"));
}

// Without a device the page lists links instead of a map.
TEST_F(MapPage, WithoutADeviceOffersTheKnownOnes) {
  const std::string html = get("/karte").body;
  EXPECT_TRUE(contains(html, "<h2>Gerät wählen</h2>"));
  EXPECT_TRUE(contains(html, "<li><a href=\"/karte?imei=490154203237518\">490154203237518</a></li>"));
  EXPECT_FALSE(contains(html, "id=\"map\""));
  // Without a tile server the image sources end right after `data:`, which the semicolon in the
  // search proves.
  settings_.tileURL = "";
  EXPECT_EQ(get("/karte").get("Content-Security-Policy").find("img-src 'self' data:;") != std::string::npos, true);
}

// A named device is offered as "NAME (IMEI)" and named in the title, escaped;
// the choice's value stays the IMEI.
TEST_F(MapPage, NamesDevicesBesideTheirIMEIs) {
  // The name holds tags and double quotes, so escaping is tested both for text and for attribute
  // values.
  ASSERT_TRUE(store_->SetDeviceName("356307042441013", "<b>Transporter</b> \"1\""));
  const std::string label = "&lt;b&gt;Transporter&lt;/b&gt; &quot;1&quot; (356307042441013)";
  const std::string chosen = get("/karte?imei=356307042441013").body;
  EXPECT_TRUE(contains(chosen, "<title>Karte " + label + " – Rovelog</title>"));
  EXPECT_TRUE(contains(chosen, "<option value=\"356307042441013\" selected>" + label + "</option>"));
  EXPECT_TRUE(contains(chosen, "<option value=\"490154203237518\">490154203237518</option>"));
  EXPECT_FALSE(contains(chosen, "<b>Transporter"));
  const std::string choice = get("/karte").body;
  EXPECT_TRUE(contains(choice, "<li><a href=\"/karte?imei=356307042441013\">" + label + "</a></li>"));
  EXPECT_TRUE(contains(get("/karte?imei=490154203237518").body, "<title>Karte 490154203237518 – Rovelog</title>"));
}

// Parameters are text wherever they appear; an unknown device stays chosen
// (its map is empty); a range that does not read is a 400 with the reason.
TEST_F(MapPage, BadInput) {
  // Decodes to `"><script>x()</script>`, which would end an attribute and start a script if it
  // were copied into the page. It has to come back in two forms: HTML-escaped in the option and
  // percent-encoded in the route URL.
  const HTTPResponse evil = get("/karte?imei=%22%3E%3Cscript%3Ex()%3C%2Fscript%3E");
  ASSERT_EQ(evil.status, 200u);
  EXPECT_FALSE(contains(evil.body, "<script>x()"));
  EXPECT_TRUE(contains(evil.body, "<option value=\"&quot;&gt;&lt;script&gt;x()&lt;/script&gt;\" selected>"));
  EXPECT_TRUE(contains(evil.body, "data-route=\"/karte.geojson?imei=%22%3E%3Cscript%3Ex%28%29%3C%2Fscript%3E\""));

  // The answer quotes the text that could not be read and lists the accepted forms.
  const HTTPResponse bad = get("/karte?imei=356307042441013&from=gestern");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "ungültiger Anfang \"gestern\" (erwartet 2026-12-17, 2026-12-17T08:00 oder RFC 3339)\n");
  EXPECT_EQ(get("/karte", "POST").status, 405u);
  EXPECT_EQ(get("/karte", "HEAD").status, 200u);
}

// The scripts, styles and images come from this server, as the policy's `script-src 'self'`
// demands. The first bytes of each file show that a path leads to the right content and that
// binary images pass through intact.
TEST_F(MapPage, ServesTheLibraryItself) {
  struct Case {
    std::string path, type;
    std::string_view start;
  };
  // In the PNG signature the escape `\x89` ends before the P, since P is no hex digit; a letter
  // from A to F there would be read as part of it.
  const std::vector<Case> cases = {
      {"/karte/leaflet.js", "text/javascript; charset=utf-8", "!function"},
      {"/karte/leaflet.css", "text/css; charset=utf-8", ".leaflet-pane"},
      {"/karte/karte.js", "text/javascript; charset=utf-8", "// The map page"},
      {"/liste.js", "text/javascript; charset=utf-8", "// The first page of the message list"},
      {"/karte/images/marker-icon.png", "image/png", "\x89PNG"},
      {"/karte/images/layers-2x.png", "image/png", "\x89PNG"},
  };
  for (const auto& c : cases) {
    const HTTPResponse res = get(c.path);
    ASSERT_EQ(res.status, 200u) << c.path;
    EXPECT_EQ(res.get("Content-Type"), c.type) << c.path;
    EXPECT_TRUE(res.body.starts_with(c.start)) << c.path << ": " << res.body.substr(0, 40);
  }
  // A reference to a source map would make developer tools ask for a file that is answered with
  // 404.
  EXPECT_FALSE(contains(get("/karte/leaflet.js").body, "sourceMappingURL"));
  EXPECT_EQ(get("/karte/leaflet.min.js.map").status, 404u);
  // A path with `..` is answered with a redirect, not with the file.
  EXPECT_EQ(get("/karte/images/../leaflet.js").status, 301u);
}

}  // namespace
}  // namespace rovelog
