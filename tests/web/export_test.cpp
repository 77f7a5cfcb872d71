#include "web/export.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "store/store_fixture.hpp"
#include "support/scoped_time_zone.hpp"
#include "web/export_route.hpp"
#include "web/web_routes.hpp"

namespace rovelog {
namespace {

constexpr std::string_view kCar = "356307042441013";
constexpr std::string_view kOther = "tracker7";
// 2026-12-17T00:00:00Z.
constexpr std::int64_t kDec17Utc = 1797465600000;
constexpr std::int64_t kMinute = 60 * 1000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;

Record at(std::int64_t minute, double lat, double lon, std::map<std::string, std::string> io = {}) {
  Record r;
  r.TS = kDec17Utc + minute * kMinute;
  r.Lat = lat;
  r.Lon = lon;
  r.IO = std::move(io);
  return r;
}

// A car that drives, stands without a fix for a moment and drives on, and a
// second device with one record; read in Central European time.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::openOrFail(dir_.file("export.db"));
    const auto raw = store_->SaveRaw("356307042441013/data", kCar, "{}");
    ASSERT_TRUE(raw);
    Record first = at(0, 54.0, 25.5, {{"239", "1"}, {"66", "12850"}, {"9999", "a,\"b\"\nc"}});
    first.Alt = 12.5;
    first.Angle = 90;
    first.Speed = 30;
    first.Sats = 9;
    first.Event = 0;
    first.Priority = 1;
    Record noFix = at(1, 0, 0, {{"239", "1"}});
    noFix.Speed = 20;
    Record last = at(2, 54.01, 25.5, {{"66", "12000"}});
    last.Speed = 50.25;
    for (const Record& r : {first, noFix, last}) ASSERT_TRUE(store_->SaveRecord(*raw, kCar, r));
    ASSERT_TRUE(store_->SaveRecord(0, kOther, at(5, 48.1, 11.5, {{"1", "0"}})));
  }

  // The export's whole text and the pieces it came in.
  std::string exportText(const RecordScan& range, ExportFormat format, std::vector<std::size_t>* pieces = nullptr) {
    auto session = store_->OpenReadSession();
    EXPECT_TRUE(session);
    std::string text;
    const auto written = writeExport(*session, range, format, [&](std::string_view piece) {
      text += piece;
      if (pieces) pieces->push_back(piece.size());
      return true;
    });
    EXPECT_TRUE(written) << written.error().message;
    return text;
  }

  testing::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  const RecordScan all_{"", kDec17Utc, kDec17Utc + kDay};
};

// One row per record, devices in byte order; IO columns in the order of
// their ids, each under its key and name; no position for the no-fix record;
// a value with a comma, quotes and a line break quoted.
TEST_F(ExportTest, CSVRowsAndColumns) {
  EXPECT_EQ(exportText(all_, ExportFormat::CSV),
            "IMEI,Gerätezeit (UTC),Gerätezeit (lokal),Breite,Länge,Höhe,Richtung,Geschwindigkeit,Satelliten,"
            "Ereignis,Priorität,Nachricht,1,66 Bordspannung,239 Zündung,9999\r\n"
            "356307042441013,2026-12-17T00:00:00.000Z,2026-12-17 01:00:00,54,25.5,12.5,90,30,9,0,1,1,,12850,1,"
            "\"a,\"\"b\"\"\nc\"\r\n"
            "356307042441013,2026-12-17T00:01:00.000Z,2026-12-17 01:01:00,,,,,20,,,,1,,,1,\r\n"
            "356307042441013,2026-12-17T00:02:00.000Z,2026-12-17 01:02:00,54.01,25.5,,,50.25,,,,1,,12000,,\r\n"
            "tracker7,2026-12-17T00:05:00.000Z,2026-12-17 01:05:00,48.1,11.5,,,,,,,,0,,,\r\n");
  // One device: only the columns of its own IO keys.
  const std::string other = exportText({std::string(kOther), kDec17Utc, kDec17Utc + kDay}, ExportFormat::CSV);
  EXPECT_EQ(other.substr(0, other.find("\r\n")),
            "IMEI,Gerätezeit (UTC),Gerätezeit (lokal),Breite,Länge,Höhe,Richtung,Geschwindigkeit,Satelliten,"
            "Ereignis,Priorität,Nachricht,1");
}

// Every record as a Point with its values and named IO values; the no-fix
// record without a geometry.
TEST_F(ExportTest, GeoJSONPoints) {
  const auto doc = boost::json::parse(exportText(all_, ExportFormat::GeoJSONPoints));
  const auto& features = doc.at("features").as_array();
  ASSERT_EQ(features.size(), 4u);
  const auto& first = features[0].as_object();
  EXPECT_EQ(first.at("geometry"), boost::json::parse(R"({"type":"Point","coordinates":[25.5,54]})"));
  EXPECT_EQ(first.at("properties"), boost::json::parse(R"({"imei":"356307042441013","time":"2026-12-17T00:00:00.000Z",
      "alt":12.5,"angle":90,"speed":30,"sats":9,"event":0,"priority":1,"messageId":1,
      "239 Zündung":"1","66 Bordspannung":"12850","9999":"a,\"b\"\nc"})"));
  EXPECT_TRUE(features[1].at("geometry").is_null());
  EXPECT_EQ(features[3].at("properties").at("imei").as_string(), "tracker7");
  EXPECT_FALSE(features[3].at("properties").as_object().contains("messageId"));
}

// The map's trips and stops of each device, each feature naming its device
// (an empty name too); a device with one position has no trip.
TEST_F(ExportTest, GeoJSONRoute) {
  for (const std::int64_t minute : {0, 1}) ASSERT_TRUE(store_->SaveRecord(0, "", at(minute, 1, 2)));
  const auto doc = boost::json::parse(exportText(all_, ExportFormat::GeoJSON));
  const auto& features = doc.at("features").as_array();
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].at("properties").at("imei").as_string(), "");
  EXPECT_EQ(features[1].at("geometry"),
            boost::json::parse(R"({"type":"LineString","coordinates":[[25.5,54],[25.5,54.01]]})"));
  EXPECT_EQ(features[1].at("properties").at("imei").as_string(), kCar);
  EXPECT_EQ(features[1].at("properties").at("kind").as_string(), "Fahrt");
}

// A track per device with a segment per trip; points with time, elevation,
// speed and angle; the no-fix record left out; markup in a name escaped.
TEST_F(ExportTest, GPX) {
  const auto raw = store_->SaveRaw("x", "a<b&\"c\"", "{}");
  ASSERT_TRUE(raw);
  for (const std::int64_t minute : {0, 1, 10, 11})
    ASSERT_TRUE(store_->SaveRecord(*raw, "a<b&\"c\"", at(minute, 1, 2)));
  EXPECT_EQ(exportText(all_, ExportFormat::GPX),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<gpx version=\"1.1\" creator=\"rovelog\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
            "xmlns:rovelog=\"urn:rovelog:gpx:1\">\n"
            "<trk><name>356307042441013</name>\n<trkseg>\n"
            "<trkpt lat=\"54\" lon=\"25.5\"><ele>12.5</ele><time>2026-12-17T00:00:00.000Z</time><extensions>"
            "<rovelog:speed>30</rovelog:speed><rovelog:angle>90</rovelog:angle></extensions></trkpt>\n"
            "<trkpt lat=\"54.01\" lon=\"25.5\"><time>2026-12-17T00:02:00.000Z</time><extensions>"
            "<rovelog:speed>50.25</rovelog:speed></extensions></trkpt>\n"
            "</trkseg>\n</trk>\n"
            "<trk><name>a&lt;b&amp;&quot;c&quot;</name>\n"
            "<trkseg>\n<trkpt lat=\"1\" lon=\"2\"><time>2026-12-17T00:00:00.000Z</time></trkpt>\n"
            "<trkpt lat=\"1\" lon=\"2\"><time>2026-12-17T00:01:00.000Z</time></trkpt>\n</trkseg>\n"
            "<trkseg>\n<trkpt lat=\"1\" lon=\"2\"><time>2026-12-17T00:10:00.000Z</time></trkpt>\n"
            "<trkpt lat=\"1\" lon=\"2\"><time>2026-12-17T00:11:00.000Z</time></trkpt>\n</trkseg>\n"
            "</trk>\n"
            "<trk><name>tracker7</name>\n</trk>\n"
            "</gpx>\n");
}

// A named device's name in every format, escaped as each format escapes:
// the last CSV column (empty for a device without one), the GPX track's name
// beside the IMEI, a property of each GeoJSON feature.
TEST_F(ExportTest, DeviceNamesInEveryFormat) {
  const std::string name = "<b>Transporter</b> \"1\", Köln";
  ASSERT_TRUE(store_->SetDeviceName(kCar, name));

  const std::string csv = exportText(all_, ExportFormat::CSV);
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "IMEI,Gerätezeit (UTC),Gerätezeit (lokal),Breite,Länge,Höhe,Richtung,Geschwindigkeit,Satelliten,"
            "Ereignis,Priorität,Nachricht,1,66 Bordspannung,239 Zündung,9999,name");
  EXPECT_NE(csv.find("2026-12-17 01:02:00,54.01,25.5,,,50.25,,,,1,,12000,,,"
                     "\"<b>Transporter</b> \"\"1\"\", Köln\"\r\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("tracker7,2026-12-17T00:05:00.000Z,2026-12-17 01:05:00,48.1,11.5,,,,,,,,0,,,,\r\n"),
            std::string::npos)
      << csv;

  const std::string gpx = exportText(all_, ExportFormat::GPX);
  EXPECT_NE(gpx.find("<trk><name>&lt;b&gt;Transporter&lt;/b&gt; &quot;1&quot;, Köln (356307042441013)</name>\n"),
            std::string::npos)
      << gpx;
  EXPECT_NE(gpx.find("<trk><name>tracker7</name>"), std::string::npos) << gpx;

  for (const ExportFormat format : {ExportFormat::GeoJSON, ExportFormat::GeoJSONPoints}) {
    const auto doc = boost::json::parse(exportText(all_, format));
    bool named = false;
    for (const auto& feature : doc.at("features").as_array()) {
      const auto& properties = feature.at("properties").as_object();
      if (properties.at("imei").as_string() == kCar) {
        EXPECT_EQ(properties.at("name").as_string(), name);
        named = true;
      } else {
        EXPECT_FALSE(properties.contains("name"));
      }
    }
    EXPECT_TRUE(named) << "no feature of " << kCar;
  }
}

// The checks before an export, and what a range selects.
TEST_F(ExportTest, Checks) {
  struct Case {
    RecordScan range;
    int code;  // 0: the export may start
  };
  const Case cases[] = {
      {all_, 0},
      {{std::string(kCar), kDec17Utc, kDec17Utc + kDay}, 0},
      {{std::string(kCar), kDec17Utc + 2 * kMinute, kDec17Utc + 3 * kMinute}, 0},
      {{"490154203237518", kDec17Utc, kDec17Utc + kDay}, kUnknownDeviceCode},
      {{std::string(kCar), kDec17Utc + kDay, kDec17Utc + 2 * kDay}, kEmptyRangeCode},
      {{"", kDec17Utc - kDay, kDec17Utc}, kEmptyRangeCode},
      {{std::string(kCar), kDec17Utc + 3 * kMinute, kDec17Utc + 5 * kMinute}, kEmptyRangeCode},
  };
  for (const Case& c : cases) {
    auto session = store_->OpenReadSession();
    ASSERT_TRUE(session);
    const auto checked = checkExport(*session, c.range);
    EXPECT_EQ(checked ? 0 : checked.error().code, c.code) << c.range.imei << " " << c.range.fromMs;
  }
  auto session = store_->OpenReadSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(checkExport(*session, {"490154203237518", 0, 1}).error().message,
            "Gerät 490154203237518 unbekannt (keine Datensätze gespeichert)");
  EXPECT_EQ(checkExport(*session, {"", 0, 1}).error().message, "keine Datensätze im Zeitraum");
}

// Pieces of a chunk's size go to the sink as they fill; a sink that refuses
// ends the export at once.
TEST_F(ExportTest, ChunksAndRefusal) {
  const auto raw = store_->SaveRaw("x", "bulk", "{}");
  ASSERT_TRUE(raw);
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(store_->SaveRecord(*raw, "bulk", at(i % 600, 50, 10, {{"9999", std::string(600, 'x')}})));
  std::vector<std::size_t> pieces;
  const std::string text = exportText(all_, ExportFormat::CSV, &pieces);
  ASSERT_GT(pieces.size(), 2u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_GE(pieces[i], kExportChunkBytes);
    EXPECT_LT(pieces[i], kExportChunkBytes + 1024);
  }

  for (const ExportFormat format :
       {ExportFormat::CSV, ExportFormat::GPX, ExportFormat::GeoJSON, ExportFormat::GeoJSONPoints}) {
    auto session = store_->OpenReadSession();
    ASSERT_TRUE(session);
    int calls = 0;
    const auto written = writeExport(*session, all_, format, [&calls](std::string_view) {
      ++calls;
      return false;
    });
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(kExportErrorDomain, kOutputRefusedCode));
    EXPECT_EQ(calls, 1);
  }
}

// Everything read through one session comes from the snapshot of its first
// read: records saved meanwhile are not in the export.
TEST_F(ExportTest, OneSnapshot) {
  auto session = store_->OpenReadSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(checkExport(*session, all_));
  ASSERT_TRUE(store_->SaveRecord(0, "late", at(3, 1, 1, {{"77", "1"}})));
  std::string text;
  ASSERT_TRUE(writeExport(*session, all_, ExportFormat::CSV, [&text](std::string_view piece) {
    text += piece;
    return true;
  }));
  EXPECT_EQ(text.find("late"), std::string::npos);
  EXPECT_EQ(text.find(",77"), std::string::npos);
}

TEST(ExportNames, FileNameAndAddress) {
  testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // to = the first moment of 2026-12-18, local: the range's last day is the 17th.
  const std::int64_t dec18Local = kDec17Utc + kDay - 60 * kMinute;
  EXPECT_EQ(exportFileName("356307042441013", dec18Local, ExportFormat::GPX), "rovelog-356307042441013-2026-12-17.gpx");
  EXPECT_EQ(exportFileName("", dec18Local, ExportFormat::CSV), "rovelog-alle-2026-12-17.csv");
  EXPECT_EQ(exportFileName("a\"b/../c;\r\nd ä", dec18Local, ExportFormat::GeoJSON),
            "rovelog-a_b____c___d___-2026-12-17.geojson");

  EXPECT_EQ(exportURL(ExportFormat::CSV, ""), "/export.csv");
  EXPECT_EQ(exportURL(ExportFormat::GPX, "a b&c", "2026-12-17", "2026-12-17T08:00"),
            "/export.gpx?imei=a+b%26c&from=2026-12-17&to=2026-12-17T08%3A00");
  EXPECT_EQ(exportURL(ExportFormat::GeoJSONPoints, "1"), "/export.geojson?imei=1&points=1");
}

// The download routes: header fields and a streamed body, the same as the
// export; the failures as plain answers before anything is streamed.
TEST_F(ExportTest, DownloadRoute) {
  base::Logger log{[](std::string_view) {}};
  const auto get = [&](std::string_view target) {
    HTTPResponse res;
    HTTPRequest req = parseTarget("GET", target);
    routeRequest(res, req, *store_, log);
    return res;
  };
  HTTPResponse res = get("/export.gpx?imei=356307042441013&from=2026-12-17&to=2026-12-17");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.get("Content-Type"), "application/gpx+xml");
  EXPECT_EQ(res.get("Content-Disposition"), "attachment; filename=\"rovelog-356307042441013-2026-12-17.gpx\"");
  ASSERT_TRUE(res.stream);
  std::string body;
  ASSERT_TRUE(res.stream([&body](std::string_view piece) {
    body += piece;
    return true;
  }));
  EXPECT_EQ(body, exportText({std::string(kCar), kDec17Utc - 60 * kMinute, kDec17Utc + kDay - 60 * kMinute},
                             ExportFormat::GPX));

  res = get("/export.geojson?from=2026-12-17&to=2026-12-17&points=1");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.get("Content-Disposition"), "attachment; filename=\"rovelog-alle-2026-12-17.geojson\"");

  struct Failure {
    std::string target;
    unsigned status;
    std::string body;
  };
  const Failure failures[] = {
      {"/export.csv?imei=1&from=2026-12-17&to=2026-12-17", 404,
       "Gerät 1 unbekannt (keine Datensätze gespeichert)\n"},
      {"/export.csv?imei=356307042441013&from=2026-12-18&to=2026-12-18", 404, "keine Datensätze im Zeitraum\n"},
      {"/export.geojson?from=2020-01-01&to=2020-01-02", 404, "keine Datensätze im Zeitraum\n"},
      {"/export.csv?from=morgen", 400,
       "ungültiger Anfang \"morgen\" (erwartet 2026-12-17, 2026-12-17T08:00 oder RFC 3339)\n"},
  };
  for (const Failure& f : failures) {
    res = get(f.target);
    EXPECT_EQ(res.status, f.status) << f.target;
    EXPECT_EQ(res.body, f.body) << f.target;
    EXPECT_FALSE(res.stream) << f.target;
  }
}

}  // namespace
}  // namespace rovelog
