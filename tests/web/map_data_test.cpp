#include "web/map_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "store/store_fixture.hpp"
#include "support/scoped_time_zone.hpp"

namespace rovelog {
namespace {

// Central European time with its summer time, as a POSIX rule (no time zone
// database needed): UTC+1, UTC+2 from the last Sunday of March.
class LocalZone : public ::testing::Test {
  testing::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

constexpr std::int64_t kHour = 60 * 60 * 1000;
// 2026-12-17T00:00:00Z.
constexpr std::int64_t kDec17Utc = 1797465600000;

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
  const auto raw = store->SaveRaw("356307042441013/data", "356307042441013", "{}");
  ASSERT_TRUE(raw);
  // Drive 2 minutes north, stand 4, drive on; one record without a fix.
  Record noFix = point(1, 0, 30);
  noFix.Lon = 0;
  for (const Record& r : {point(0, 54.0, 30), noFix, point(2, 54.01, 50), point(3, 54.02, 0), point(7, 54.02, 0),
                          point(8, 54.03, 40), point(9, 54.04, 60)})
    ASSERT_TRUE(store->SaveRecord(*raw, "356307042441013", r));
  base::Logger log{[](std::string_view) {}};

  const auto get = [&](std::string_view target) {
    HttpResponse res;
    HttpRequest req = parseTarget("GET", target);
    routeRequest(res, req, *store, log);
    return res;
  };
  const HttpResponse res = get("/karte.geojson?imei=356307042441013&from=2026-12-17&to=2026-12-17");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.get("Content-Type"), "application/geo+json");
  const auto doc = boost::json::parse(res.body);
  const auto& features = doc.at("features").as_array();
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
  EXPECT_EQ(props.at("end").as_string(), "2026-12-17T00:03:00.000Z");
  EXPECT_EQ(props.at("durationS").as_int64(), 180);
  EXPECT_NEAR(props.at("distanceKm").to_number<double>(), 2.224, 0.001);
  EXPECT_EQ(props.at("maxSpeed").to_number<double>(), 50.0);
  EXPECT_EQ(features[1].at("geometry").at("coordinates").as_array().size(), 3u);
  const auto& stop = features[2];
  EXPECT_EQ(stop.at("geometry").at("type").as_string(), "Point");
  EXPECT_EQ(stop.at("properties").at("kind").as_string(), "Halt");
  EXPECT_EQ(stop.at("properties").at("durationS").as_int64(), 240);

  // Another day, another device: an empty collection.
  EXPECT_EQ(get("/karte.geojson?imei=356307042441013&from=2026-12-18&to=2026-12-18").body,
            "{\"type\":\"FeatureCollection\",\"features\":[]}");
  EXPECT_EQ(get("/karte.geojson?imei=490154203237518&from=2026-12-17&to=2026-12-17").body,
            "{\"type\":\"FeatureCollection\",\"features\":[]}");

  EXPECT_EQ(get("/karte.geojson").status, 400u);
  EXPECT_EQ(get("/karte.geojson?imei=356307042441013&from=morgen").status, 400u);
  EXPECT_EQ(get("/karte.geojson?imei=1").status, 200u);
  HttpResponse post;
  HttpRequest req = parseTarget("POST", "/karte.geojson?imei=1");
  routeRequest(post, req, *store, log);
  EXPECT_EQ(post.status, 405u);
}

}  // namespace
}  // namespace rovelog
