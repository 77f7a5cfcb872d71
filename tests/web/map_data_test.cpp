/*
 * Stores device records in a fresh database per test, sends requests for the map's data straight
 * through `routeRequest` and checks the JSON that comes back. One test follows a short drive with
 * a stop from saved records to GeoJSON features and on to the details of a single record; another
 * feeds a long route and compares the drawn vertices with figures computed from all its records.
 * The last one skips HTTP and calls `readRoutePoints` to see how it thins. Record ids are expected
 * as literal numbers, so the order in which records are saved is part of what each test asserts.
 */
#include "web/map_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "store/store_fixture.hpp"
#include "support/scoped_time_zone.hpp"

namespace rovelog {
namespace {

// gtest builds a new fixture object for each test, so as a member the zone is in place before the
// test body starts and ends with the object. Local dates in the queries and the local time in a
// record's details depend on it.
class LocalZone : public ::testing::Test {
  testing::ScopedTimeZone zone_{testing::kCentralEuropeanTime};
};

// In milliseconds, like record timestamps: 3,600,000.
constexpr std::int64_t kHour = 60 * 60 * 1000;
// 2026-12-17T00:00:00Z.
constexpr std::int64_t kDec17Utc = 1797465600000;

// Longitude stays at 25.5, so movement between these points is purely north or south and distances
// follow from latitude alone: 0.01 degrees is about 1.11 km. Fields not set here keep the Record
// defaults, which the details check for "angle" relies on.
Record point(std::int64_t minute, double lat, double speed) {
  Record r;
  r.TS = kDec17Utc + minute * 60 * 1000;
  r.Lat = lat;
  r.Lon = 25.5;
  r.Speed = speed;
  return r;
}

// Saved records come back from the route as GeoJSON that a JSON parser reads:
// the trip as a LineString of [lon, lat] pairs, the stop as a Point.
TEST_F(LocalZone, MapDataRouteAnswersGeoJSON) {
  testing::TempDir dir;
  auto store = testing::openOrFail(dir.file("map.db"));
  // The id returned here ties the records below to their raw message; it is dereferenced, so the
  // test has to stop if saving failed.
  const auto raw = store->SaveRaw("356307042441013/data", "356307042441013", "{}");
  ASSERT_TRUE(raw);
  // Drive 2 minutes north, stand 4, drive on; one record without a fix.
  Record noFix = point(1, 0, 30);
  // With latitude 0 as well, the record sits at 0/0. Its minute 1 lies between two real points, so
  // drawing it would send the line to the equator and back and ruin the distance.
  noFix.Lon = 0;
  // Saved one by one in this order, the seven records get ids 1 to 7. Changing the order or adding
  // one shifts the ids expected below, including the 8 of the record saved later.
  for (const Record& r : {point(0, 54.0, 30), noFix, point(2, 54.01, 50), point(3, 54.02, 0), point(7, 54.02, 0),
                          point(8, 54.03, 40), point(9, 54.04, 60)})
    ASSERT_TRUE(store->SaveRecord(*raw, "356307042441013", r));
  base::Logger log{[](std::string_view) {}};

  // Each call goes through routing, so query parsing, status and headers are checked along with
  // the body.
  const auto get = [&](std::string_view target) {
    HTTPResponse res;
    HTTPRequest req = parseTarget("GET", target);
    routeRequest(res, req, *store, log);
    return res;
  };
  const HTTPResponse res = get("/karte.geojson?imei=356307042441013&from=2026-12-17&to=2026-12-17");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.get("Content-Type"), "application/geo+json");
  const auto doc = boost::json::parse(res.body);
  const auto& features = doc.at("features").as_array();
  // The drive of minutes 0 to 3, the drive of minutes 7 to 9 and the stand between them. Both
  // lines come before the stop in the array, although the stop happened before the second drive.
  ASSERT_EQ(features.size(), 3u) << res.body;
  const auto& first = features[0];
  EXPECT_EQ(first.at("geometry").at("type").as_string(), "LineString");
  const auto& coordinates = first.at("geometry").at("coordinates").as_array();
  ASSERT_EQ(coordinates.size(), 3u);  // the no-fix record is not drawn
  EXPECT_EQ(coordinates[0].as_array()[0].to_number<double>(), 25.5);
  EXPECT_EQ(coordinates[0].as_array()[1].to_number<double>(), 54.0);
  const auto& props = first.at("properties");
  EXPECT_EQ(props.at("kind").as_string(), "Fahrt");
  EXPECT_EQ(props.at("start").as_string(), "2026-12-17T00:00:00.000Z");
  // The first standing record, at minute 3, still belongs to the trip and closes it: 180 s.
  EXPECT_EQ(props.at("end").as_string(), "2026-12-17T00:03:00.000Z");
  EXPECT_EQ(props.at("durationS").as_int64(), 180);
  // 0.02 degrees of latitude at about 111.2 km per degree.
  EXPECT_NEAR(props.at("distanceKm").to_number<double>(), 2.224, 0.001);
  EXPECT_EQ(props.at("maxSpeed").to_number<double>(), 50.0);
  EXPECT_EQ(props.at("points").as_int64(), 3);
  EXPECT_FALSE(props.at("simplified").as_bool());
  // Each vertex names its record (ids in storage order: the no-fix one is 2).
  EXPECT_EQ(boost::json::value_to<std::vector<std::int64_t>>(props.at("recordIds")),
            (std::vector<std::int64_t>{1, 3, 4}));
  // and its device time, for the replay.
  EXPECT_EQ(boost::json::value_to<std::vector<std::int64_t>>(props.at("times")),
            (std::vector<std::int64_t>{kDec17Utc, kDec17Utc + 2 * 60'000, kDec17Utc + 3 * 60'000}));
  // Only two records of this drive are moving; the standing one at minute 7 opens it as the first
  // vertex.
  EXPECT_EQ(features[1].at("geometry").at("coordinates").as_array().size(), 3u);
  const auto& stop = features[2];
  EXPECT_EQ(stop.at("geometry").at("type").as_string(), "Point");
  EXPECT_EQ(stop.at("properties").at("kind").as_string(), "Halt");
  // From minute 3 to minute 7. The stop names the record it began with, id 4, which is also the
  // last vertex of the first trip.
  EXPECT_EQ(stop.at("properties").at("durationS").as_int64(), 240);
  EXPECT_EQ(stop.at("properties").at("recordId").as_int64(), 4);

  // A popup's details: local time, units, named IO values with their keys.
  Record named = point(10, 54.05, 33.4);
  named.Alt = 112;
  named.Sats = 9;
  // Given in neither key nor name order: the answer puts 239 before 66 and the unknown 99999 last.
  // The value 12850 is shown divided by 1000 with its unit, while an unknown key keeps its raw
  // value and gets an empty name.
  named.IO = {{"66", "12850"}, {"239", "1"}, {"99999", "x"}};
  ASSERT_TRUE(store->SaveRecord(*raw, "356307042441013", named));
  const HTTPResponse details = get("/karte/record/8");
  ASSERT_EQ(details.status, 200u) << details.body;
  const auto record = boost::json::parse(details.body);
  EXPECT_EQ(record.at("time").as_string(), "2026-12-17 01:10:00");
  EXPECT_EQ(record.at("speed").as_string(), "33 km/h");
  EXPECT_EQ(record.at("altitude").as_string(), "112 m");
  EXPECT_EQ(record.at("satellites").as_string(), "9");
  // An angle that was not recorded is an explicit null, so the key is still there for the page to
  // read.
  EXPECT_TRUE(record.at("angle").is_null());
  const auto& io = record.at("io").as_array();
  ASSERT_EQ(io.size(), 3u);
  EXPECT_EQ(io[0].at("key").as_string(), "239");
  EXPECT_EQ(io[0].at("name").as_string(), "Zündung");
  EXPECT_EQ(io[1].at("value").as_string(), "12.85 V");
  EXPECT_EQ(io[2].at("name").as_string(), "");
  EXPECT_EQ(io[2].at("value").as_string(), "x");
  // A well-formed id without a record is 404; text that is no number is 400.
  EXPECT_EQ(get("/karte/record/999").status, 404u);
  EXPECT_EQ(get("/karte/record/abc").status, 400u);

  // Another day, another device: an empty collection.
  EXPECT_EQ(get("/karte.geojson?imei=356307042441013&from=2026-12-18&to=2026-12-18").body,
            "{\"type\":\"FeatureCollection\",\"features\":[]}");
  EXPECT_EQ(get("/karte.geojson?imei=490154203237518&from=2026-12-17&to=2026-12-17").body,
            "{\"type\":\"FeatureCollection\",\"features\":[]}");

  // The device is required and a range must be readable if given, but leaving the range out is
  // fine, and so is a device nobody has heard of.
  EXPECT_EQ(get("/karte.geojson").status, 400u);
  EXPECT_EQ(get("/karte.geojson?imei=356307042441013&from=morgen").status, 400u);
  EXPECT_EQ(get("/karte.geojson?imei=1").status, 200u);
  HTTPResponse post;
  HTTPRequest req = parseTarget("POST", "/karte.geojson?imei=1");
  routeRequest(post, req, *store, log);
  EXPECT_EQ(post.status, 405u);
}

// A day at one record a second is drawn with at most 5,000 vertices, each
// still naming its record, and the trip's figures come from every record.
TEST_F(LocalZone, LongRoutesAreSimplifiedForDrawing) {
  testing::TempDir dir;
  auto store = testing::openOrFail(dir.file("day.db"));
  const auto raw = store->SaveRaw("t", "356307042441013", "{}");
  ASSERT_TRUE(raw);
  // 20,000 records one second apart driving a slow sine wave eastwards.
  constexpr int kRecords = 20'000;
  // The rows are inserted with SQL into the same file, in one transaction instead of one for each
  // of the 20,000 records.
  testing::Peer peer(dir.file("day.db"));
  peer.exec("BEGIN");
  double alongEveryRecord = 0;
  for (int i = 0; i < kRecords; ++i) {
    // One wave takes about 3,142 records, so the route bends some six times and cannot be reduced
    // to a straight line.
    const double lat = 54.0 + 0.01 * std::sin(i / 500.0);
    const double lon = 25.0 + i * 0.0001;
    // Sums the distance between neighbouring records before any simplification, as the reference
    // for the trip's length.
    if (i > 0) alongEveryRecord += haversineKm(54.0 + 0.01 * std::sin((i - 1) / 500.0), lon - 0.0001, lat, lon);
    // `std::to_string` writes six decimals, so stored positions are rounded by up to about 0.06 m
    // while the reference uses full precision. The 0.01 km tolerance at the end leaves room for
    // that.
    peer.exec("INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, speed) VALUES (" + std::to_string(*raw) +
              ", '356307042441013', " + std::to_string(kDec17Utc + i * 1000) + ", 'x', " + std::to_string(lat) +
              ", " + std::to_string(lon) + ", 40)");
  }
  peer.exec("COMMIT");
  base::Logger log{[](std::string_view) {}};
  HTTPResponse res;
  HTTPRequest req = parseTarget("GET", "/karte.geojson?imei=356307042441013&from=2026-12-17&to=2026-12-17");
  routeRequest(res, req, *store, log);
  ASSERT_EQ(res.status, 200u) << res.body;
  const auto doc = boost::json::parse(res.body);
  const auto& features = doc.at("features").as_array();
  ASSERT_EQ(features.size(), 1u);
  const auto& coordinates = features[0].at("geometry").at("coordinates").as_array();
  const auto& props = features[0].at("properties");
  EXPECT_LE(coordinates.size(), 5000u);
  // The lower bound catches a simplification that flattens the curves away.
  EXPECT_GT(coordinates.size(), 100u);
  // The vertices kept still carry their own records' ids and times (record
  // n was written at second n - 1).
  const auto ids = boost::json::value_to<std::vector<std::int64_t>>(props.at("recordIds"));
  const auto times = boost::json::value_to<std::vector<std::int64_t>>(props.at("times"));
  ASSERT_EQ(ids.size(), coordinates.size());
  ASSERT_EQ(times.size(), coordinates.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(times[i], kDec17Utc + (ids[i] - 1) * 1000) << i;
  // Simplifying must keep both ends of the trip.
  EXPECT_EQ(times.front(), kDec17Utc);
  EXPECT_EQ(times.back(), kDec17Utc + (kRecords - 1) * 1000);
  // Counts the records behind the trip, not the vertices that were kept.
  EXPECT_EQ(props.at("points").as_int64(), kRecords);
  EXPECT_TRUE(props.at("simplified").as_bool());
  EXPECT_LT(props.at("toleranceM").to_number<double>(), 5.0);
  EXPECT_EQ(props.at("durationS").as_int64(), kRecords - 1);
  EXPECT_NEAR(props.at("distanceKm").to_number<double>(), alongEveryRecord, 0.01);
}

// Past the bound the points are thinned evenly, and the result says so.
TEST(RoutePointsRead, ThinEvenlyPastTheBound) {
  testing::TempDir dir;
  auto store = testing::openOrFail(dir.file("thin.db"));
  const auto raw = store->SaveRaw("t", "356307042441013", "{}");
  ASSERT_TRUE(raw);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->SaveRecord(*raw, "356307042441013", point(i, 54 + i * 0.01, 30)));
  // Of ids 1 to 10 every fourth stays: 1, 5, 9. A step of 2 would leave five points, over the
  // bound of 4; a step of 3 would fit it with four, so the expected step is coarser than the bound
  // alone demands.
  const auto read = readRoutePoints(*store, "356307042441013", {0, kDec17Utc + 24 * kHour}, 4);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->recordIDs, (std::vector<std::int64_t>{1, 5, 9}));
  EXPECT_EQ(read->thinnedEvery, 4u);
  EXPECT_EQ(read->points.size(), 3u);
  // A bound equal to the number of points drops nothing, which a step of 1 reports.
  const auto all = readRoutePoints(*store, "356307042441013", {0, kDec17Utc + 24 * kHour}, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->recordIDs.size(), 10u);
  EXPECT_EQ(all->thinnedEvery, 1u);
}

}  // namespace
}  // namespace rovelog
