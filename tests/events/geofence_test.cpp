// Zones from GeoJSON: what is inside (holes, borders, circles, several
// polygons), the grid against testing every zone, GDAL's answer for the same
// polygons, and the refusals of broken files with their places.
#include "events/geofence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "events_test_support.hpp"

namespace rovelog::events {
namespace {

using test::feature;
using test::featureCollection;
using testing::ElementsAreArray;
using testing::HasSubstr;

// Tests Zones through its public calls: parse and loadZoneFile build it from GeoJSON, zonesAt and
// contains answer for a position, and a failure carries a message. The lookup tests build their
// zones with parsed(); the refusal tests call parse directly, because they need the error. Lookups
// are checked in three ways: against handpicked positions, against contains() asked for each zone,
// and against ogrinfo reading the same polygons. The calls take latitude before longitude while
// GeoJSON lists longitude first, so the order swaps between the texts and the lookups.
constexpr double kEarthRadiusM = 6'371'008.8;
// A distance along a meridian divided by the earth's radius is an angle in radians; this factor
// turns it into degrees.
constexpr double kDegPerRad = 180.0 / std::numbers::pi;

// A failed parse is recorded with EXPECT, which does not end the test, and an empty Zones is
// returned. Tests that rely on the number of zones therefore assert size() first. The streamed
// message is evaluated just when the check fails, so error() is not touched after a success.
Zones parsed(const std::string& text) {
  auto zones = Zones::parse(text);
  EXPECT_TRUE(zones) << zones.error().message;
  return zones ? std::move(*zones) : Zones();
}

// Keeps the order in which zonesAt lists the zones. ElementsAreArray compares in order, so the
// callers also check that zones come in file order, as in "Depot" before "Tor".
std::vector<std::string> namesAt(const Zones& zones, double lat, double lon) {
  std::vector<std::string> names;
  for (const std::uint32_t z : zones.zonesAt(lat, lon)) names.push_back(zones.name(z));
  return names;
}

// Borders belong to a zone, and that includes the border of a hole: (52.507, 13.405) on the hole's
// west edge finds the depot, (52.5075, 13.4075) within the hole finds nothing. One polygon of a
// MultiPolygon that contains the position is enough. For the gate, 0.0003 degrees north and east
// of its centre is about 39 m away, well within its 100 m.
TEST(Geofence, FindsTheZonesThatContainAPosition) {
  const Zones zones = parsed(featureCollection({
      test::depotFeature(),
      test::customerFeature(),
      // 100 m around the depot's south-west corner: overlaps it.
      feature("Tor", R"({"type":"Point","coordinates":[13.40,52.50]})", R"(,"radius":100)"),
      // Two triangles, the second one sharing no point with the first.
      feature("Höfe", R"({"type":"MultiPolygon","coordinates":[)"
                      R"([[[13.50,52.50],[13.52,52.50],[13.50,52.52],[13.50,52.50]]],)"
                      R"([[[13.60,52.50],[13.62,52.50],[13.62,52.52],[13.60,52.50]]]]})"),
  }));
  ASSERT_EQ(zones.size(), 4u);
  // 300 m is about 0.0027 degrees of latitude, so this is the circle's northernmost point, near
  // 52.5327. The row after it adds 0.01 m, which leaves a lookup less than a centimetre of
  // tolerance at the circle's edge.
  const double northOfCustomer = 52.53 + 300 / kEarthRadiusM * kDegPerRad;
  struct Case {
    const char* what;
    double lat, lon;
    std::vector<std::string> names;
  } cases[] = {
      {"inside the depot", 52.515, 13.415, {"Depot"}},
      {"in the depot's hole", 52.5075, 13.4075, {}},
      {"on the hole's edge", 52.507, 13.405, {"Depot"}},
      {"on a corner of the hole", 52.51, 13.41, {"Depot"}},
      {"on the depot's north edge", 52.52, 13.41, {"Depot"}},
      {"on the depot's east edge", 52.51, 13.42, {"Depot"}},
      {"a hair east of the depot", 52.51, 13.42001, {}},
      {"on the depot's corner, the gate's centre", 52.50, 13.40, {"Depot", "Tor"}},
      {"in the depot and the gate", 52.5003, 13.4003, {"Depot", "Tor"}},
      {"in the gate outside the depot", 52.4995, 13.3995, {"Tor"}},
      {"at the customer's centre", 52.53, 13.45, {"Kunde"}},
      {"on the customer's circle", northOfCustomer, 13.45, {"Kunde"}},
      {"a centimetre past it", northOfCustomer + 0.01 / kEarthRadiusM * kDegPerRad, 13.45, {}},
      {"in the first triangle", 52.505, 13.505, {"Höfe"}},
      {"on the first triangle's long side", 52.51, 13.51, {"Höfe"}},
      {"in the second triangle", 52.505, 13.615, {"Höfe"}},
      {"between the triangles", 52.505, 13.55, {}},
      {"far away", 48.1, 11.6, {}},
      {"not a number", std::nan(""), 13.41, {}},
  };
  // A NaN latitude must give an empty list. NaN fails ordinary comparisons and converting it to an
  // integer is undefined in C++, so a lookup that computes a cell from the position has to rule it
  // out first.
  for (const Case& c : cases) EXPECT_THAT(namesAt(zones, c.lat, c.lon), ElementsAreArray(c.names)) << c.what;
}

TEST(Geofence, CirclesNearThePolesAndTheDateLine) {
  const Zones zones = parsed(featureCollection({
      feature("Pol", R"({"type":"Point","coordinates":[0,89.999]})", R"(,"radius":5000)"),
      feature("Datumsgrenze", R"({"type":"Point","coordinates":[179.999,0]})", R"(,"radius":1000)"),
  }));
  // From 89.999 over the pole to 89.99 on the opposite meridian is 0.001 + 0.01 = 0.011 degrees,
  // about 1.2 km of the 5 km radius, although the longitudes differ by 180. The next position is
  // 0.049 degrees away on the circle's own meridian, about 5.4 km, and so outside.
  EXPECT_THAT(namesAt(zones, 89.99, 180), ElementsAreArray({"Pol"}));  // across the pole
  EXPECT_THAT(namesAt(zones, 89.95, 0), ElementsAreArray<std::string>({}));
  // The two longitudes are 0.002 degrees apart across the date line, about 220 m, though
  // subtracting them gives almost 360. At -179.98 the gap is 0.021 degrees, about 2.3 km, past the
  // radius of 1 km.
  EXPECT_THAT(namesAt(zones, 0, -179.999), ElementsAreArray({"Datumsgrenze"}));  // across the date line
  EXPECT_THAT(namesAt(zones, 0, -179.98), ElementsAreArray<std::string>({}));
}

// A star around (lat, lon): `vertices` points at random radii up to `size` degrees.
std::string starPolygon(std::mt19937& rng, double lat, double lon, double size, int vertices) {
  // The angles only grow and no radius falls below 0.3 * size, so with the five or more vertices
  // used here the ring winds once around its centre without crossing itself.
  std::uniform_real_distribution<double> radius(0.3 * size, size);
  std::ostringstream out;
  // 17 significant digits bring a double back unchanged from text; the stream's default of 6 would
  // turn 13.123456 into 13.1235.
  out.precision(17);
  out << R"({"type":"Polygon","coordinates":[[)";
  double firstLon = 0, firstLat = 0;
  for (int i = 0; i < vertices; ++i) {
    const double angle = 2 * std::numbers::pi * i / vertices;
    const double r = radius(rng);
    const double x = lon + r * std::cos(angle), y = lat + r * std::sin(angle);
    // The first point is kept to close the ring, since parse refuses one whose last position
    // differs from its first. Computing it again would draw a new radius.
    if (i == 0) firstLon = x, firstLat = y;
    out << (i ? "," : "") << "[" << x << "," << y << "]";
  }
  out << ",[" << firstLon << "," << firstLat << "]]]}";
  return out.str();
}

// The grid must find exactly what testing every zone finds: 1,000 zones of
// all sizes over a region, positions anywhere in and around it, and on the
// zones' own vertices.
TEST(Geofence, GridFindsWhatTestingEveryZoneFinds) {
  // The fixed seed makes a failure repeatable. The engine's sequence is set by the C++ standard,
  // the distributions' results are not, so another standard library may draw other zones.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lat(52.3, 52.7), lon(13.1, 13.7), unit(0, 1);
  std::vector<std::string> features;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "Z" + std::to_string(i);
    // Mostly small zones, a few that span much of the region.
    const double size = unit(rng) < 0.02 ? 0.2 : 0.002 + 0.01 * unit(rng);
    // Each fifth zone is a circle, which gives 200 circles and 800 stars of 6 to 64 vertices. The
    // factor 50'000 turns a size in degrees into a radius in metres: 0.002 becomes 100 m, 0.2
    // becomes 10 km.
    if (i % 5 == 0)
      features.push_back(feature(name, R"({"type":"Point","coordinates":[)" + std::to_string(lon(rng)) + "," +
                                           std::to_string(lat(rng)) + "]}",
                                 ",\"radius\":" + std::to_string(size * 50'000)));
    else
      features.push_back(feature(name, starPolygon(rng, lat(rng), lon(rng), size, 5 + i % 60)));
  }
  const Zones zones = parsed(featureCollection(features));
  ASSERT_EQ(zones.size(), 1000u);
  // The positions reach 0.1 degrees further on each side than the zones' centres, so the outer rim
  // and the land beyond it are asked about too.
  std::uniform_real_distribution<double> wideLat(52.2, 52.8), wideLon(13.0, 13.8);
  std::size_t hits = 0;
  for (int i = 0; i < 20'000; ++i) {
    const double la = wideLat(rng), lo = wideLon(rng);
    // Filled in ascending zone number, so the comparison also requires zonesAt to return its zones
    // sorted and without duplicates.
    std::vector<std::uint32_t> expected;
    for (std::uint32_t z = 0; z < zones.size(); ++z)
      if (zones.contains(z, la, lo)) expected.push_back(z);
    ASSERT_EQ(zones.zonesAt(la, lo), expected) << la << "," << lo;
    // Two empty lists are equal as well, so the hits are counted to show that the comparison had
    // something to compare.
    hits += expected.size();
  }
  EXPECT_GT(hits, 1000u) << "the positions should meet zones often";
}

// The same polygons (with holes, as MultiPolygons too) and positions given
// to GDAL's SQLite dialect (SpatiaLite, GEOS): its ST_Intersects counts the
// border as inside, as the zones do. Vertices on whole or quarter degrees
// and positions on eighths of a degree, so that many positions lie exactly on an
// edge or a vertex and both sides compute them exactly. Small polygons and
// large ones (their edges found through slabs).
TEST(Geofence, AgreesWithGDALOnPolygons) {
  // Skipping ends the test here, so a machine without ogrinfo reports it as skipped, not as
  // passed.
  if (!test::haveCommand("ogrinfo")) GTEST_SKIP() << "ogrinfo not installed (Debian package gdal-bin)";
  std::mt19937 rng(11);
  // A star ring around (cx, cy) of n vertices at radii from rMin to rMax
  // (waving `waves` times around), rounded to multiples of `step`.
  const auto ring = [&rng](double cx, double cy, int n, double rMin, double rMax, double step, bool clockwise,
                           int waves = 0) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::string out = "[";
    std::string first;
    for (int i = 0; i < n; ++i) {
      // Counting the angle down instead of up reverses the ring's direction; the holes are built
      // this way, opposite to their outer rings.
      const double angle = 2 * std::numbers::pi * (clockwise ? n - i : i) / n;
      // The waving form lies between 0.5 - 0.4 = 0.1 and 0.5 + 0.4 + 0.1 = 1, so the radius stays
      // within rMin and rMax before the vertex is rounded.
      const double wave = waves ? 0.5 + 0.4 * std::sin(waves * angle) + 0.1 * unit(rng) : unit(rng);
      const double r = rMin + (rMax - rMin) * wave;
      // With a step of 0.25, a coordinate of 12.6 becomes 50 steps, or 12.5. std::to_string writes
      // six decimals, which hold whole and quarter degrees exactly, so GDAL and Zones read the
      // same vertices.
      const std::string p = "[" + std::to_string(std::round((cx + r * std::cos(angle)) / step) * step) + "," +
                            std::to_string(std::round((cy + r * std::sin(angle)) / step) * step) + "]";
      if (i == 0) first = p;
      out += p + ",";
    }
    return out + first + "]";
  };
  std::uniform_int_distribution<int> vertexCount(4, 14), bigVertexCount(100, 300);
  std::vector<std::string> features;
  for (int i = 0; i < 30; ++i) {
    // The integer division picks the row: i = 8 is column 2 of row 1, centred on (22, 16). Centres
    // are 6 degrees apart while radii go up to 9.4.
    const double cx = 10 + (i % 6) * 6, cy = 10 + (i / 6) * 6;  // overlapping neighbours
    std::string polygon = "[" + ring(cx, cy, vertexCount(rng), 4, 9.4, 1, false);
    if (i % 2 == 0) polygon += "," + ring(cx, cy, 4, 1, 2.4, 1, true);
    polygon += "]";
    // Each third feature becomes a MultiPolygon whose second part lies 40 degrees further east and
    // has no hole.
    const std::string geometry = i % 3 == 0 ? R"({"type":"MultiPolygon","coordinates":[)" + polygon + "," +
                                                  "[" + ring(cx + 40, cy, 5, 4, 9.4, 1, false) + "]]}"
                                            : R"({"type":"Polygon","coordinates":)" + polygon + "}";
    features.push_back(feature("P" + std::to_string(i), geometry));
  }
  // Six polygons of 100 to 300 vertices, three of them with a hole of 40. The hole's radii end at
  // 4 and the outer ring's begin at 8, so the two stay apart. The leading G in the name is what
  // the count of invalid large polygons looks for further down.
  for (int i = 0; i < 6; ++i) {
    const double cx = 15 + i * 14, cy = 15 + (i % 2) * 10;
    std::string polygon = "[" + ring(cx, cy, bigVertexCount(rng), 8, 16, 0.25, false, 3 + i);
    if (i % 2 == 0) polygon += "," + ring(cx, cy, 40, 2, 4, 0.25, true, 2);
    features.push_back(feature("G" + std::to_string(i), R"({"type":"Polygon","coordinates":)" + polygon + "]}"));
  }
  const std::string text = featureCollection(features);
  const Zones zones = parsed(text);
  ASSERT_EQ(zones.size(), features.size());

  test::ScratchDir dir;
  test::writeText(dir.path("zones.geojson"), text);
  std::vector<std::pair<double, double>> points;  // lon, lat
  // Eighths run up to 760 / 8 = 95 degrees of longitude and 320 / 8 = 40 of latitude. An eighth
  // needs three decimals, so the six that std::to_string writes into the query lose nothing.
  std::uniform_int_distribution<int> eighthLon(0, 8 * 95), eighthLat(0, 8 * 40);
  for (int i = 0; i < 1500; ++i) points.emplace_back(eighthLon(rng) / 8.0, eighthLat(rng) / 8.0);
  std::string values;
  for (std::size_t i = 0; i < points.size(); ++i)
    values += (i ? "," : "") + ("(" + std::to_string(i) + "," + std::to_string(points[i].first) + "," +
                                std::to_string(points[i].second) + ")");
  // The join gives one row for each pair of a position and a zone that meet; a position in no zone
  // has no row. The table is the layer GDAL names after zones.geojson, so the file's name and the
  // query belong together.
  const std::string sql = "WITH p(id, x, y) AS (VALUES " + values +
                          ") SELECT p.id AS point, z.name AS zone, ST_IsValid(z.geometry) AS valid FROM p, zones z "
                          "WHERE ST_Intersects(z.geometry, MakePoint(p.x, p.y))";
  // GEOS warns on standard error about the invalid polygons; only the rows matter.
  const auto run = test::runCommand("(ogrinfo -ro -q " + dir.path("zones.geojson") + " -dialect sqlite -sql \"" + sql +
                                    "\" 2>/dev/null)");
  // runCommand appends 2>&1 to the whole group in parentheses, within which standard error is
  // already discarded, so the output holds just ogrinfo's standard output.
  ASSERT_EQ(run.status, 0) << run.output;

  // GDAL's answer: id -> names, and which polygons it holds for valid.
  std::map<int, std::set<std::string>> gdal;
  std::set<std::string> invalid;
  std::istringstream lines(run.output);
  std::string line;
  int id = -1;
  std::string name;
  // Each row: "  point (Integer) = 3", "  zone (String) = P7", "  valid (Integer) = 1".
  const auto value = [&line](const std::string& field) -> std::optional<std::string> {
    // Returns the text after ") = " when the line belongs to the field, otherwise nothing: for
    // "zone", the line "  zone (String) = P7" gives "P7".
    const std::string prefix = "  " + field + " (";
    if (!line.starts_with(prefix)) return std::nullopt;
    const auto at = line.find(") = ");
    return at == std::string::npos ? std::nullopt : std::optional(line.substr(at + 4));
  };
  // A row is spread over three lines, so id and name are held until the "valid" line completes it.
  // This depends on the SELECT listing point, zone and valid in that order.
  while (std::getline(lines, line)) {
    if (const auto v = value("point")) id = std::stoi(*v);
    if (const auto v = value("zone")) name = *v;
    if (const auto v = value("valid")) {
      gdal[id].insert(name);
      if (*v != "1") invalid.insert(name);
    }
  }
  ASSERT_FALSE(gdal.empty()) << run.output;
  // Rounding the vertices can make a ring touch itself; GEOS answers for
  // such a polygon by other rules, so only the valid ones are compared.
  EXPECT_LE(invalid.size(), features.size() / 3) << "too few valid polygons to compare";
  // At most two of the six large polygons may drop out, so the search through slabs is still
  // compared on at least four.
  EXPECT_LE(std::count_if(invalid.begin(), invalid.end(), [](const std::string& n) { return n[0] == 'G'; }), 2)
      << "too few valid large polygons to compare";
  std::size_t compared = 0, onBorder = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::set<std::string> ours;
    for (const std::uint32_t z : zones.zonesAt(points[i].second, points[i].first))
      if (!invalid.contains(zones.name(z))) ours.insert(zones.name(z));
    std::set<std::string> theirs;
    // operator[] adds an empty set for a position GDAL returned no row for, which is the right
    // expectation: no zone there.
    for (const std::string& n : gdal[static_cast<int>(i)])
      if (!invalid.contains(n)) theirs.insert(n);
    EXPECT_EQ(ours, theirs) << "at lon " << points[i].first << ", lat " << points[i].second;
    compared += ours.size();
    // On a border: inside, yet a nudge off the position in some direction is not.
    for (const std::uint32_t z : zones.zonesAt(points[i].second, points[i].first)) {
      // 1e-6 degrees is about 0.1 m of latitude. On a north edge, for example, the step up leaves
      // the zone while the position itself is inside, which marks it as a border position.
      bool border = false;
      for (const auto& [dx, dy] : {std::pair{1e-6, 0.0}, {-1e-6, 0.0}, {0.0, 1e-6}, {0.0, -1e-6}})
        border = border || !zones.contains(z, points[i].second + dy, points[i].first + dx);
      onBorder += border;
    }
  }
  // These two bounds keep the agreement from being empty: enough shared hits, and enough of them
  // on borders, where the two sides could most easily differ.
  EXPECT_GT(compared, 100u);
  EXPECT_GT(onBorder, 10u) << "the positions should meet borders often";
}

TEST(Geofence, RefusesBrokenFilesNamingThePlace) {
  const std::string square = R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})";
  // Lines and columns count from 1, the byte from 0: in the first row the first two lines take 45
  // bytes with their line breaks, and 23 more lead to the second comma, hence column 24 and byte
  // 68.
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"a syntax error", "{\"type\":\"FeatureCollection\",\n  \"features\": [\n    {\"type\": \"Feature\",, }\n]}",
       "ungültiges JSON in Zeile 3, Spalte 24 (Byte 68): unerwartetes Zeichen"},
      {"a text cut short", "{\"type\":\"FeatureCollection\",\"features\":[", "ungültiges JSON in Zeile 1, Spalte 41"},
      {"columns count characters", "{\"type\":\"Zönen\",\n\"x\": ?}", "ungültiges JSON in Zeile 2, Spalte 6"},
      {"no collection", "[1,2]", "Zeile 1, Spalte 1: GeoJSON-FeatureCollection erwartet, Array gefunden"},
      {"another type", R"({"type":"Feature","features":[]})", "\"type\" muss \"FeatureCollection\" sein"},
      {"no features", R"({"type":"FeatureCollection"})", "\"features\" fehlt"},
      {"a feature without a name",
       featureCollection({feature("A", square), R"({"type":"Feature","properties":{},"geometry":)" + square + "}"}),
       "features[1] (Zeile 3, Spalte 32): Eigenschaft \"name\" fehlt"},
      {"a feature without properties",
       featureCollection({R"({"type":"Feature","properties":null,"geometry":)" + square + "}"}),
       "features[0] (Zeile 2, Spalte 1): Eigenschaft \"name\" fehlt"},
      {"a name that is no text",
       featureCollection({R"({"type":"Feature","properties":{"name":7},"geometry":)" + square + "}"}),
       "features[0] (Zeile 2, Spalte 40): \"name\" muss eine Zeichenkette sein"},
      {"an empty name", featureCollection({feature("", square)}),
       "features[0] (Zeile 2, Spalte 40): \"name\" ist leer"},
      {"a name twice", featureCollection({feature("A", square), feature("B", square), feature("A", square)}),
       "features[2] (Zeile 4, Spalte 40): Name \"A\" gibt es schon in features[0]"},
      {"a name too long", featureCollection({feature(std::string(kMaxZoneNameBytes + 1, 'x'), square)}),
       "\"name\" ist länger als 200 Bytes"},
      {"no geometry", featureCollection({R"({"type":"Feature","properties":{"name":"A"},"geometry":null})"}),
       "features[0] (Zeile 2, Spalte 1): \"geometry\" fehlt"},
      {"a line", featureCollection({feature("A", R"({"type":"LineString","coordinates":[[0,0],[1,1]]})")}),
       "features[0] (Zeile 2, Spalte 64): Geometrie \"LineString\" wird nicht unterstützt"},
      {"a ring not closed",
       featureCollection({feature("A", R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]})")}),
       "features[0] (Zeile 2, Spalte 89): Ring nicht geschlossen"},
      {"a ring of three",
       featureCollection({feature("A", R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]})")}),
       "Ring mit weniger als 4 Positionen"},
      {"a polygon without rings", featureCollection({feature("A", R"({"type":"Polygon","coordinates":[]})")}),
       "Polygon ohne Ring"},
      {"a multipolygon without polygons",
       featureCollection({feature("A", R"({"type":"MultiPolygon","coordinates":[]})")}),
       "MultiPolygon ohne Polygon"},
      {"a latitude past the pole",
       featureCollection({feature("A", R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,91],[0,0]]]})")}),
       "Breite außerhalb von -90 bis 90"},
      {"a longitude past the date line",
       featureCollection({feature("A", R"({"type":"Point","coordinates":[181,0]})", R"(,"radius":5)")}),
       "Länge außerhalb von -180 bis 180"},
      {"a coordinate as text",
       featureCollection({feature("A", R"({"type":"Point","coordinates":["1",0]})", R"(,"radius":5)")}),
       "Koordinate muss eine Zahl sein, nicht Zeichenkette"},
      {"a circle without radius", featureCollection({feature("A", R"({"type":"Point","coordinates":[1,0]})")}),
       "Point ohne Eigenschaft \"radius\""},
      {"a radius of 0", featureCollection({feature("A", R"({"type":"Point","coordinates":[1,0]})", R"(,"radius":0)")}),
       "\"radius\" muss eine Zahl größer als 0 und höchstens 1000000 (Meter) sein"},
      {"a radius as text",
       featureCollection({feature("A", R"({"type":"Point","coordinates":[1,0]})", R"(,"radius":"5")")}),
       "\"radius\" muss eine Zahl"},
  };
  for (const Case& c : cases) {
    auto zones = Zones::parse(c.text);
    // ASSERT, not EXPECT: the next line reads the error, which exists just when parsing failed.
    ASSERT_FALSE(zones) << c.what;
    EXPECT_THAT(zones.error().message, HasSubstr(c.message)) << c.what;
  }
}

TEST(Geofence, BoundsTheFile) {
  // One zone more than allowed.
  std::vector<std::string> circles;
  for (std::size_t i = 0; i <= kMaxZones; ++i)
    circles.push_back(feature("C" + std::to_string(i), R"({"type":"Point","coordinates":[1,1]})", R"(,"radius":5)"));
  auto many = Zones::parse(featureCollection(circles));
  ASSERT_FALSE(many);
  EXPECT_THAT(many.error().message, HasSubstr("Zeile 10002, Spalte 1: mehr als 10000 Zonen"));
  // Exactly the limit must still be accepted.
  circles.pop_back();
  EXPECT_TRUE(Zones::parse(featureCollection(circles)));

  // One vertex more than a zone may have.
  std::string ring = "[[0,0]";
  // The first position, kMaxVerticesPerZone - 2 from this loop and the closing one add up to
  // exactly the limit, so the repeated closing position counts as well. The extra [0,1] below
  // makes it one too many.
  for (std::size_t i = 1; i + 1 < kMaxVerticesPerZone; ++i) ring += ",[" + std::to_string(i * 1e-6) + ",0.5]";
  const std::string full = ring + ",[0,0]]";
  EXPECT_TRUE(Zones::parse(featureCollection({feature("A", R"({"type":"Polygon","coordinates":[)" + full + "]}")})));
  const std::string over = ring + ",[0,1],[0,0]]";
  auto big = Zones::parse(featureCollection({feature("A", R"({"type":"Polygon","coordinates":[)" + over + "]}")}));
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message, HasSubstr("features[0]"));
  EXPECT_THAT(big.error().message, HasSubstr("mehr als 100000 Eckpunkte in einer Zone"));

  // A text past the size bound, and a file.
  const std::string huge(kMaxZoneFileBytes + 1, ' ');
  // Blanks alone are no valid JSON either, so the exact message shows that the size is checked
  // before the syntax.
  auto tooLarge = Zones::parse(huge);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message, "größer als 16 MiB");
  test::ScratchDir dir;
  test::writeText(dir.path("zones.geojson"), huge);
  // The same text read from a file gives the same message, with the file's path in front.
  auto file = loadZoneFile(dir.path("zones.geojson"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "Zonendatei " + dir.path("zones.geojson") + ": größer als 16 MiB");
}

TEST(Geofence, LoadsAFileAndNamesItInErrors) {
  test::ScratchDir dir;
  const std::string path = dir.path("zones.geojson");
  test::writeText(path, featureCollection({test::depotFeature(), test::customerFeature()}));
  auto zones = loadZoneFile(path);
  ASSERT_TRUE(zones) << zones.error().message;
  EXPECT_EQ(zones->size(), 2u);
  EXPECT_EQ(zones->name(1), "Kunde");
  EXPECT_EQ(zones->shape(1), ZoneShape::Circle);
  // Looking up a zone's own key must lead back to its index.
  EXPECT_EQ(zones->findKey(zones->key(1)), 1);

  test::writeText(path, "{\n  \"type\": \"FeatureCollection\",\n  \"features\": [1]\n}");
  auto broken = loadZoneFile(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message,
            "Zonendatei " + path + ": features[0] (Zeile 3, Spalte 16): Objekt erwartet, Zahl gefunden");

  // The check ends at "open ", so whatever reason follows it is not compared.
  auto missing = loadZoneFile(dir.path("none.geojson"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("Zonendatei " + dir.path("none.geojson") + ": open "));
}

// A collection without features is valid input, not an error: lookups find nothing, and findKey
// answers an unknown key with -1.
TEST(Geofence, AnEmptyCollectionHasNoZones) {
  const Zones zones = parsed(R"({"type":"FeatureCollection","features":[]})");
  EXPECT_TRUE(zones.empty());
  EXPECT_TRUE(zones.zonesAt(52.5, 13.4).empty());
  EXPECT_EQ(zones.findKey(12345), -1);
}

}  // namespace
}  // namespace rovelog::events
