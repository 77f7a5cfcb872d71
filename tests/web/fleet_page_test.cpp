// The fleet view: its data as JSON (fields, states, the last fix, names),
// read back by Boost.JSON; the routes on a real database, the bound of the
// answer, the page with its policy and links, and its script.
#include "web/fleet_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "store/store_fixture.hpp"
#include "support/scoped_time_zone.hpp"
#include "web/fleet_page.hpp"
#include "web/map_data.hpp"
#include "web/map_page.hpp"
#include "web/message_list_page.hpp"

namespace rovelog {
namespace {

namespace json = boost::json;

// Checks the fleet answer on two levels. The FleetJSON tests build scan results in memory with
// scanned() and device() and hand them to fleetJSON() with a fixed now, so the states and times in
// the answer can be worked out by hand. The FleetRoutes tests put messages and records into a
// database of their own, pass requests straight to routeRequest() without a socket, and read the
// reply. Both fixtures pin the Central European zone, because the answer's dates are local days.
constexpr std::int64_t kMinute = 60 * 1000;
// 2026-12-17T14:00:00+01:00.
constexpr std::int64_t kNow = 1797512400000;

bool contains(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

// Milliseconds widen to nanoseconds without loss, and kNow becomes about 1.8e18, well inside the
// 9.2e18 a signed 64-bit count can hold.
UtcTime utcOf(std::int64_t ms) {
  return UtcTime::fromSys(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::milliseconds(ms)));
}

// One id serves as both record and raw id, and the angle is fixed, which is why 135 turns up in
// the expected objects of devices that have a record. Leaving out lat and lon gives a record
// without a position; leaving out io gives one without ignition or voltage.
ScannedRecord scanned(std::int64_t id, const std::string& imei, std::int64_t ts, std::optional<double> lat,
                      std::optional<double> lon, std::optional<double> speed = std::nullopt,
                      std::map<std::string, std::string> io = {}) {
  ScannedRecord r;
  r.recordID = id;
  r.rawID = id;
  r.IMEI = imei;
  r.record.TS = ts;
  r.record.Lat = lat;
  r.record.Lon = lon;
  r.record.Speed = speed;
  r.record.Angle = 135;
  r.record.IO = std::move(io);
  return r;
}

// The newest record and the newest fix are passed apart, since a device that lost its fix has an
// older record as its last position. The IMEI is set on its own too and wins over the one inside
// the record: 350000000000007 below borrows the record of 350000000000003. Without lastMessageMs
// the device has never sent a message.
FleetDevice device(const std::string& imei, std::optional<ScannedRecord> newest,
                   std::optional<ScannedRecord> fix, std::optional<std::int64_t> lastMessageMs) {
  FleetDevice d;
  d.IMEI = imei;
  d.newest = std::move(newest);
  d.newestFix = std::move(fix);
  if (lastMessageMs) d.lastMessage = utcOf(*lastMessageMs);
  return d;
}

// The zone is a member so that it is set before a test body runs and holds until the body is done;
// "today" and the from and to of routeURL depend on it.
class FleetJSON : public ::testing::Test {
 protected:
  testing::ScopedTimeZone zone_{testing::kCentralEuropeanTime};
};

// Each kind of device as the view shows it: the record's fields and its
// state, the last fix, the newest message's time and the link to its route.
TEST_F(FleetJSON, DevicesWithTheirStateAndLastFix) {
  struct Case {
    std::string what;
    FleetDevice device;
    json::value expected;  // the device's object in the answer
  };
  // Speed 48.5 with ignition value "239" at 1 gives "fährt". Value "66" is in thousandths: 12850
  // comes out as voltage 12.85. Value "21" has no field in the expected object, so adding one to
  // the answer would fail here.
  const auto driving = scanned(7, "350000000000001", kNow - 2 * kMinute, 52.52, 13.4, 48.5,
                               {{"239", "1"}, {"66", "12850"}, {"21", "4"}});
  // The record is 90 minutes old, but its case below has a message from a minute ago. With a
  // setting of 30 minutes the device must still count as "geparkt": silence is measured by the
  // last message, not by the age of the record.
  const auto parked = scanned(8, "350000000000002", kNow - 90 * kMinute, 48.1, 11.5, 0, {{"239", "0"}});
  // Differs from the parked record in the ignition, and that alone turns "geparkt" into "steht" at
  // speed 0.
  const auto standing = scanned(9, "350000000000003", kNow - 5 * kMinute, 48.2, 11.6, 0, {{"239", "1"}});
  // The two records of one device: the newer one (id 12) supplies id, ts, speed and state, the
  // older one (id 11) just the three fix fields. The older speed of 30 must not show up in the
  // answer.
  const auto lostFix = scanned(12, "350000000000004", kNow - kMinute, std::nullopt, std::nullopt, 0);
  const auto lastFix = scanned(11, "350000000000004", kNow - 20 * kMinute, 48.3, 11.7, 30);
  // A position of exactly 0/0 is treated like a missing one: lat and lon come out as null and the
  // state is "kein GPS-Fix".
  const auto zeroZero = scanned(14, "350000000000005", kNow - kMinute, 0.0, 0.0, 0);
  // "state" takes the silence into account, "recordState" does not. In the case silent for 31
  // minutes, one past the setting of 30, they part: "offline" beside "fährt". An absent value is
  // expected as an explicit null, so the script finds the same members on every device.
  const std::vector<Case> cases = {
      {"driving, named", device("350000000000001", driving, driving, kNow - 2 * kMinute),
       json::parse(R"({"id":7,"imei":"350000000000001","name":"</script><b>\"Kühlwagen\"</b>","ts":1797512280000,
           "lat":52.52,"lon":13.4,"speed":48.5,"angle":135,"ignition":true,"state":"fährt","voltage":12.85,
           "recordState":"fährt",
           "lastMessage":1797512280000,"fixLat":52.52,"fixLon":13.4,"fixTs":1797512280000,
           "routeURL":"/karte?imei=350000000000001&from=2026-12-17&to=2026-12-17"})")},
      {"parked, heard from a minute ago", device("350000000000002", parked, parked, kNow - kMinute),
       json::parse(R"({"id":8,"imei":"350000000000002","name":null,"ts":1797507000000,"lat":48.1,"lon":11.5,
           "speed":0,"angle":135,"ignition":false,"state":"geparkt","voltage":null,"recordState":"geparkt",
           "lastMessage":1797512340000,
           "fixLat":48.1,"fixLon":11.5,"fixTs":1797507000000,
           "routeURL":"/karte?imei=350000000000002&from=2026-12-17&to=2026-12-17"})")},
      {"standing with the ignition on", device("350000000000003", standing, standing, kNow - 5 * kMinute),
       json::parse(R"({"id":9,"imei":"350000000000003","name":null,"ts":1797512100000,"lat":48.2,"lon":11.6,
           "speed":0,"angle":135,"ignition":true,"state":"steht","voltage":null,"recordState":"steht",
           "lastMessage":1797512100000,
           "fixLat":48.2,"fixLon":11.6,"fixTs":1797512100000,
           "routeURL":"/karte?imei=350000000000003&from=2026-12-17&to=2026-12-17"})")},
      {"no fix: the last one beside", device("350000000000004", lostFix, lastFix, kNow - kMinute),
       json::parse(R"({"id":12,"imei":"350000000000004","name":null,"ts":1797512340000,"lat":null,"lon":null,
           "speed":0,"angle":135,"ignition":null,"state":"kein GPS-Fix","voltage":null,"recordState":"kein GPS-Fix",
           "lastMessage":1797512340000,
           "fixLat":48.3,"fixLon":11.7,"fixTs":1797511200000,
           "routeURL":"/karte?imei=350000000000004&from=2026-12-17&to=2026-12-17"})")},
      {"0/0 is no fix, and none before", device("350000000000005", zeroZero, std::nullopt, kNow - kMinute),
       json::parse(R"({"id":14,"imei":"350000000000005","name":null,"ts":1797512340000,"lat":null,"lon":null,
           "speed":0,"angle":135,"ignition":null,"state":"kein GPS-Fix","voltage":null,"recordState":"kein GPS-Fix",
           "lastMessage":1797512340000,
           "fixLat":null,"fixLon":null,"fixTs":null,
           "routeURL":"/karte?imei=350000000000005&from=2026-12-17&to=2026-12-17"})")},
      {"silent past the setting: offline", device("350000000000001", driving, driving, kNow - 31 * kMinute),
       json::parse(R"({"id":7,"imei":"350000000000001","name":"</script><b>\"Kühlwagen\"</b>","ts":1797512280000,
           "lat":52.52,"lon":13.4,"speed":48.5,"angle":135,"ignition":true,"state":"offline","voltage":12.85,
           "recordState":"fährt",
           "lastMessage":1797510540000,"fixLat":52.52,"fixLon":13.4,"fixTs":1797512280000,
           "routeURL":"/karte?imei=350000000000001&from=2026-12-17&to=2026-12-17"})")},
      {"messages but no record", device("350000000000006", std::nullopt, std::nullopt, kNow - kMinute),
       json::parse(R"({"id":null,"imei":"350000000000006","name":null,"ts":null,"lat":null,"lon":null,
           "speed":null,"angle":null,"ignition":null,"state":"kein GPS-Fix","voltage":null,
           "recordState":"kein GPS-Fix",
           "lastMessage":1797512340000,"fixLat":null,"fixLon":null,"fixTs":null,
           "routeURL":"/karte?imei=350000000000006&from=2026-12-17&to=2026-12-17"})")},
      {"records but never a message: offline", device("350000000000007", standing, standing, std::nullopt),
       json::parse(R"({"id":9,"imei":"350000000000007","name":null,"ts":1797512100000,"lat":48.2,"lon":11.6,
           "speed":0,"angle":135,"ignition":true,"state":"offline","voltage":null,"recordState":"steht",
           "lastMessage":null,
           "fixLat":48.2,"fixLon":11.6,"fixTs":1797512100000,
           "routeURL":"/karte?imei=350000000000007&from=2026-12-17&to=2026-12-17"})")},
  };
  // The first name holds a closing script tag and quotes, to show that the JSON carries it
  // unchanged. The second belongs to a device that is not in the list, and must not add an entry
  // to the answer.
  const std::map<std::string, std::string> names = {{"350000000000001", "</script><b>\"Kühlwagen\"</b>"},
                                                    {"350000000000009", "ohne Nachricht"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = fleetJSON({c.device}, names, kNow, 30, false);
    const json::value doc = json::parse(text);
    // Fatal, because at(0) on an empty array would throw. A size of 1 also shows that the name
    // without a device was ignored.
    ASSERT_EQ(doc.at("devices").as_array().size(), 1u);
    // Parsed back, a name comes out whole, whatever it holds.
    EXPECT_EQ(doc.at("devices").at(0), c.expected) << text;
  }
}

// The arguments come back as passed: truncated is true for a list of two devices, so fleetJSON()
// takes the caller's word and does not work it out from the count. The devices keep the order in
// which they were handed over.
TEST_F(FleetJSON, TheAnswersFrame) {
  const auto r = scanned(1, "350000000000001", kNow, 52.5, 13.4);
  const std::vector<FleetDevice> devices = {device("350000000000001", r, r, kNow),
                                            device("350000000000002", std::nullopt, std::nullopt, kNow)};
  const json::value doc = json::parse(fleetJSON(devices, {}, kNow, 45, true));
  EXPECT_EQ(doc.at("now"), kNow);
  EXPECT_EQ(doc.at("today"), "2026-12-17");
  EXPECT_EQ(doc.at("offlineMinutes"), 45);
  EXPECT_EQ(doc.at("maxDevices"), 5000);
  EXPECT_EQ(doc.at("truncated"), true);
  ASSERT_EQ(doc.at("devices").as_array().size(), 2u);
  EXPECT_EQ(doc.at("devices").at(1).at("imei"), "350000000000002");
  // No devices must give an empty array; as_array() would throw on null.
  EXPECT_EQ(json::parse(fleetJSON({}, {}, kNow, 30, false)).at("devices").as_array().size(), 0u);
}

// The offline setting decides: the same silence is offline at 30 minutes and
// not at 120. The route link is the map's "Heute" for the device, also just
// after midnight, when the UTC date is still the day before.
TEST_F(FleetJSON, TheSettingAndTheLocalDayCount) {
  const auto r = scanned(1, "35 0&1", kNow - 40 * kMinute, 52.5, 13.4, 0);
  // The silence is 40 minutes: more than 30, so "offline"; less than 120, so the record's own
  // state shows. That is "steht", from speed 0 and no ignition value at all.
  for (const auto& [minutes, state] : {std::pair{30, "offline"}, std::pair{120, "steht"}}) {
    const std::string text = fleetJSON({device("35 0&1", r, r, kNow - 40 * kMinute)}, {}, kNow, minutes, false);
    const json::value doc = json::parse(text);
    EXPECT_EQ(doc.at("devices").at(0).at("state"), state) << minutes;
  }
  // 00:05 local is 23:05 UTC on the 17th, so a date taken in UTC would be a day behind.
  const std::int64_t afterMidnight = 1797548400000 + 5 * kMinute;  // 2026-12-18T00:05 local
  const json::value doc = json::parse(fleetJSON({device("35 0&1", r, r, kNow)}, {}, afterMidnight, 30, false));
  EXPECT_EQ(doc.at("today"), "2026-12-18");
  // rangeShortcuts() takes seconds, hence the division, and its first entry is the shortcut for
  // today. The comparison keeps the link in step with the map's own.
  EXPECT_EQ(doc.at("devices").at(0).at("routeURL").as_string(),
            rangeShortcuts("35 0&1", "", "", afterMidnight / 1000)[0].url);
  // The literal guards against both sides of the comparison above going wrong together. The space
  // becomes + and the & becomes %26, which would otherwise start a new parameter. The day is that
  // of now, the 18th, though the record is from the 17th.
  EXPECT_EQ(doc.at("devices").at(0).at("routeURL"), "/karte?imei=35+0%261&from=2026-12-18&to=2026-12-18");
}

// Holds one open store per test and the settings that get() passes along. A test may open the same
// file a second time with testing::Peer to change rows behind the store's back.
class FleetRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareWebTemplate();
    store_ = testing::openOrFail(dir_.file("fleet.db"));
  }
  HTTPResponse get(std::string_view target, std::string method = "GET") {
    HTTPResponse res;
    HTTPRequest req = parseTarget(std::move(method), target);
    routeRequest(res, req, *store_, log_, settings_);
    return res;
  }
  // One message of `imei` with one record; its raw id.
  std::int64_t report(const std::string& imei, const Record& r) {
    // The raw message must come first, as the record refers to its id. The checks are EXPECT
    // because GoogleTest's fatal assertions need a function returning void; a failed save goes on
    // with id 0 and the test is already marked as failed.
    auto raw = store_->SaveRaw(imei + "/data", imei, "{}");
    EXPECT_TRUE(raw);
    EXPECT_TRUE(store_->SaveRecord(raw.value_or(0), imei, r));
    return raw.value_or(0);
  }
  json::value data() {
    const HTTPResponse res = get("/flotte.json");
    EXPECT_EQ(res.status, 200u) << res.body;
    return json::parse(res.body);
  }
  // Returns a reference into doc, so the document has to stay alive in a variable of the caller. A
  // missing device throws, since there is nothing to refer to, and GoogleTest reports the
  // exception as a failure.
  static const json::value& deviceOf(const json::value& doc, std::string_view imei) {
    for (const json::value& d : doc.at("devices").as_array())
      if (d.at("imei").as_string() == imei) return d;
    throw std::runtime_error("no device " + std::string(imei));
  }

  testing::TempDir dir_;
  // Members are destroyed in reverse order, so the store lets go of the database before the
  // directory declared above it goes.
  std::shared_ptr<Store> store_;
  std::vector<std::string> lines_;
  // The callback writes to lines_, which is therefore declared first and outlives the logger.
  base::Logger log_{[this](std::string_view line) { lines_.emplace_back(line); }};
  WebSettings settings_{"https://tile.openstreetmap.org/{z}/{x}/{y}.png"};
  testing::ScopedTimeZone zone_{testing::kCentralEuropeanTime};
};

// From the database to the answer: the newest record of each device, the
// last fix of one that lost it, its name, and offline after the setting's
// minutes of silence (the reception time set back with SQL).
TEST_F(FleetRoutes, TheDataComesFromTheStore) {
  Record fix;
  fix.TS = 1000;
  fix.Lat = 52.5;
  fix.Lon = 13.4;
  fix.Speed = 30;
  fix.IO = {{"66", "12100"}};
  // Copied from the record with the fix, so the voltage value stays: 12100 must come out as 12.1
  // even though the position is gone.
  Record lost = fix;
  lost.TS = 2000;
  lost.Lat = lost.Lon = std::nullopt;
  lost.Speed = 0;
  report("350000000000001", fix);
  report("350000000000001", lost);
  // The id is kept to set back the reception time of this one message below.
  const std::int64_t quiet = report("350000000000002", fix);
  ASSERT_TRUE(store_->SetDeviceName("350000000000001", "Bagger <3>"));
  testing::Peer(dir_.file("fleet.db"))
      .exec("UPDATE raw_messages SET received_at = '2020-01-01T00:00:00Z' WHERE id = " + std::to_string(quiet));

  const HTTPResponse res = get("/flotte.json");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.get("Cache-Control"), "no-store");
  const json::value doc = json::parse(res.body);
  // settings_ sets just the tile address, so 30 is the default.
  EXPECT_EQ(doc.at("offlineMinutes"), 30);
  EXPECT_EQ(doc.at("truncated"), false);
  ASSERT_EQ(doc.at("devices").as_array().size(), 2u);
  const json::value& lostFix = deviceOf(doc, "350000000000001");
  EXPECT_EQ(lostFix.at("name"), "Bagger <3>");
  EXPECT_EQ(lostFix.at("ts"), 2000);
  EXPECT_EQ(lostFix.at("state"), "kein GPS-Fix");
  EXPECT_EQ(lostFix.at("lat"), nullptr);
  EXPECT_EQ(lostFix.at("fixLat"), 52.5);
  EXPECT_EQ(lostFix.at("fixLon"), 13.4);
  EXPECT_EQ(lostFix.at("fixTs"), 1000);
  EXPECT_EQ(lostFix.at("voltage"), 12.1);
  // The record's time is two seconds after the epoch, yet the device is not offline, because
  // lastMessage is the time of reception. The lower bound of ten minutes leaves room for a slow
  // run and stays inside the 30 minutes of the setting.
  const std::int64_t heard = lostFix.at("lastMessage").as_int64();
  EXPECT_LE(heard, nowMillis());
  EXPECT_GT(heard, nowMillis() - 10 * kMinute);
  const json::value& silent = deviceOf(doc, "350000000000002");
  EXPECT_EQ(silent.at("state"), "offline");
  EXPECT_EQ(silent.at("name"), nullptr);
  // 2020-01-01T00:00:00Z in milliseconds, as set with SQL above.
  EXPECT_EQ(silent.at("lastMessage"), 1577836800000);

  EXPECT_EQ(get("/flotte.json", "HEAD").status, 200u);
  EXPECT_EQ(get("/flotte.json", "POST").status, 405u);
}

// Past kMaxFleetDevices the answer lists the first ones by IMEI and says so.
TEST_F(FleetRoutes, TheAnswerIsBounded) {
  testing::Peer peer(dir_.file("fleet.db"));
  // One transaction around all inserts; otherwise every row would be committed by itself, which is
  // far slower.
  peer.exec("BEGIN");
  // Runs up to and including kMaxFleetDevices, so there is one device too many. The numbers all
  // have 15 digits, which makes their order as text the same as their order as numbers. None has a
  // record: a message is enough to be listed.
  for (std::size_t i = 0; i <= kMaxFleetDevices; ++i)
    peer.exec("INSERT INTO raw_messages (received_at, topic, imei, payload) VALUES ('2026-12-17T08:00:00Z', 't', '" +
              std::to_string(100000000000000 + i) + "', x'')");
  peer.exec("COMMIT");
  const json::value doc = data();
  EXPECT_EQ(doc.at("truncated"), true);
  const auto& listed = doc.at("devices").as_array();
  ASSERT_EQ(listed.size(), kMaxFleetDevices);
  EXPECT_EQ(listed.front().at("imei"), "100000000000000");
  // With a bound of 5000 the list ends at ...4999, and ...5000 is the one left out.
  EXPECT_EQ(listed.back().at("imei").as_string(), std::to_string(100000000000000 + kMaxFleetDevices - 1));

  // Removes the surplus device. A list that is exactly full is complete and must not be called
  // truncated.
  peer.exec("DELETE FROM raw_messages WHERE imei = '" + std::to_string(100000000000000 + kMaxFleetDevices) + "'");
  EXPECT_EQ(data().at("truncated"), false);
}

TEST_F(FleetRoutes, AStoreThatFailsIsA500) {
  // Closing the store makes the following read fail without damaging the file. The reader gets a
  // short text, while the error goes to the log.
  ASSERT_TRUE(store_->Close());
  const HTTPResponse res = get("/flotte.json");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "Geräteliste nicht lesbar\n");
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(lines_.empty());
  EXPECT_TRUE(contains(lines_.back(), "level=ERROR")) << lines_.back();
}

// The page is a frame for the script: nothing of the data is in it; scripts
// only from the viewer; the other pages link to it.
TEST_F(FleetRoutes, ThePageAndItsScript) {
  const HTTPResponse page = get("/flotte");
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(page.get("Content-Type"), "text/html; charset=utf-8");
  // The same policy as the map's, made from the tile address, since this page loads tiles from
  // there too.
  EXPECT_EQ(page.get("Content-Security-Policy"), mapPolicy(settings_.tileURL));
  EXPECT_TRUE(contains(page.get("Content-Security-Policy"), "script-src 'self';"));
  const std::string& html = page.body;
  EXPECT_TRUE(contains(html, "<title>Flotte – Rovelog</title>"));
  EXPECT_TRUE(contains(html, "<script src=\"/karte/leaflet.js\"></script>"));
  EXPECT_TRUE(contains(html, "<script src=\"/flotte/flotte.js\"></script>"));
  // The data attributes hand the script its addresses, which an inline script would otherwise have
  // to do.
  EXPECT_TRUE(contains(html, "data-source=\"/flotte.json\""));
  EXPECT_TRUE(contains(html, "data-live=\"/live\""));
  EXPECT_TRUE(contains(html, "data-tiles=\"https://tile.openstreetmap.org/{z}/{x}/{y}.png\""));
  EXPECT_TRUE(contains(html, "<a class=\"btn\" href=\"/karte\">Karte</a>"));
  EXPECT_FALSE(contains(html, "<script>"));  // no inline script, which the policy would refuse anyway
  EXPECT_EQ(get("/flotte", "HEAD").status, 200u);

  for (const char* other : {"/", "/karte", "/karte?imei=350000000000001"})
    EXPECT_TRUE(contains(get(other).body, "<a class=\"btn\" href=\"/flotte\">Flotte</a>")) << other;

  const HTTPResponse script = get("/flotte/flotte.js");
  ASSERT_EQ(script.status, 200u);
  EXPECT_EQ(script.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(script.body.starts_with("// The fleet view"));
  // Names arrive in the JSON unescaped, so a script that put them in as HTML would turn "Bagger
  // <3>" or a tag into markup.
  EXPECT_FALSE(contains(script.body, "innerHTML"));
  // The path below /flotte/ serves its own script and not the one of the map.
  EXPECT_EQ(get("/flotte/karte.js").status, 404u);
  EXPECT_EQ(get("/flotte/").status, 404u);
}

// The request is built by hand, because get() leaves the viewer unset.
TEST_F(FleetRoutes, TheViewerNameIsEscaped) {
  HTTPResponse res;
  HTTPRequest req = parseTarget("GET", "/flotte");
  req.viewer = "<b>anna</b>";
  routeRequest(res, req, *store_, log_, settings_);
  EXPECT_TRUE(contains(res.body, "angemeldet als &lt;b&gt;anna&lt;/b&gt;"));
  EXPECT_FALSE(contains(res.body, "<b>anna"));
}

}  // namespace
}  // namespace rovelog
