#include "web/web_view.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "web/web_test_support.hpp"

namespace rovelog {
namespace {

using testing::ScopedTimeZone;

// Coordinates are rounded and padded to six decimals, and the link repeats the same digits for
// marker and map centre. A tiny negative value keeps its sign as -0.000000. At this level 0, 0 is
// an ordinary position; toViewMessage handles the missing fix.
TEST(ViewFormatting, PositionAndMapLinkWithSixDecimals) {
  struct Case {
    double lat, lon;
    std::string position, link;
  };
  const std::vector<Case> cases = {
      {48.1234567, 11.5, "48.123457, 11.500000",
       "https://www.openstreetmap.org/?mlat=48.123457&mlon=11.500000#map=16/48.123457/11.500000"},
      {-33.8688, 151.2093, "-33.868800, 151.209300",
       "https://www.openstreetmap.org/?mlat=-33.868800&mlon=151.209300#map=16/-33.868800/151.209300"},
      {0, 0, "0.000000, 0.000000",
       "https://www.openstreetmap.org/?mlat=0.000000&mlon=0.000000#map=16/0.000000/0.000000"},
      {54.6800004, -0.0000004, "54.680000, -0.000000",
       "https://www.openstreetmap.org/?mlat=54.680000&mlon=-0.000000#map=16/54.680000/-0.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(positionText(c.lat, c.lon), c.position);
    EXPECT_EQ(mapLink(c.lat, c.lon), c.link);
  }
}

// Exact halves go to the even neighbour: 12.5 gives 12 but 13.5 gives 14. These halves are exact
// in binary, so they are true ties, while 12.4999 and 12.5001 round normally.
TEST(ViewFormatting, SpeedRoundsHalfToEven) {
  const std::vector<std::pair<double, std::string>> cases = {
      {12.5, "12 km/h"}, {13.5, "14 km/h"}, {0.5, "0 km/h"},     {1.5, "2 km/h"},  {12.4999, "12 km/h"},
      {12.5001, "13 km/h"}, {99.99, "100 km/h"}, {0, "0 km/h"}, {43, "43 km/h"}, {250.5, "250 km/h"},
  };
  for (const auto& [speed, text] : cases) EXPECT_EQ(speedText(speed), text) << speed;
}

// The division has to round down, not towards zero: -1 ms belongs to second -1 and shows 23:59:59,
// whereas truncation would give 00:00:00 of the next day. Likewise -1000 is still second -1, but
// -1001 is second -2.
TEST(ViewFormatting, DeviceTimeDropsMillisecondsTowardsTheEarlierSecond) {
  ScopedTimeZone tz("UTC");
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01 00:00:00"},
      {999, "1970-01-01 00:00:00"},
      {1000, "1970-01-01 00:00:01"},
      {-1, "1969-12-31 23:59:59"},
      {-999, "1969-12-31 23:59:59"},
      {-1000, "1969-12-31 23:59:59"},
      {-1001, "1969-12-31 23:59:58"},
      {1700000000123, "2023-11-14 22:13:20"},
      {-62135596800000, "0001-01-01 00:00:00"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(formatDeviceTime(ms), text) << ms;
}

// Input is in whole seconds here, not milliseconds. The same instant moves with the zone: 22:13:20
// in UTC is 23:13:20 in Berlin in winter, while July adds two hours.
TEST(ViewFormatting, LocalTimeFollowsTZ) {
  struct Case {
    const char* tz;
    std::int64_t seconds;
    std::string dateTime, clock;
  };
  const std::vector<Case> cases = {
      {"UTC", 1700000000, "2023-11-14 22:13:20", "22:13:20"},
      {"Europe/Berlin", 1700000000, "2023-11-14 23:13:20", "23:13:20"},
      {"Europe/Berlin", 1690000000, "2023-07-22 06:26:40", "06:26:40"},  // summer time
      {"America/New_York", 1700000000, "2023-11-14 17:13:20", "17:13:20"},
      {"Asia/Kolkata", 0, "1970-01-01 05:30:00", "05:30:00"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case is formatted under its own zone.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(formatLocalDateTime(c.seconds), c.dateTime) << c.tz;
    EXPECT_EQ(formatLocalClock(c.seconds), c.clock) << c.tz;
  }
}

TEST(ToViewMessage, FullAndEmptyRows) {
  ScopedTimeZone tz("UTC");
  WebMessage full;
  full.ID = 7;
  full.ReceivedAt = UtcTime{std::chrono::sys_seconds{std::chrono::seconds{1700000001}}, 999'999'999};
  full.Topic = "350000000000001/data";
  full.IMEI = "350000000000001";
  full.Payload = R"({"ts":1,"a":[1,2]})";
  full.Parsed = true;
  full.DeviceTS = 1700000000500;
  full.Lat = 48.1234567;
  full.Lon = 11.5;
  full.Speed = 12.5;

  const ViewMessage v = toViewMessage(full);
  EXPECT_EQ(v.ID, 7);
  EXPECT_EQ(v.Received, "2023-11-14 22:13:21");
  EXPECT_EQ(v.DeviceTime, "2023-11-14 22:13:20");
  EXPECT_EQ(v.Topic, full.Topic);
  EXPECT_EQ(v.IMEI, full.IMEI);
  EXPECT_EQ(v.Position, "48.123457, 11.500000");
  EXPECT_EQ(v.MapLink, "https://www.openstreetmap.org/?mlat=48.123457&mlon=11.500000#map=16/48.123457/11.500000");
  EXPECT_EQ(v.Speed, "12 km/h");
  EXPECT_TRUE(v.Parsed);
  EXPECT_EQ(v.JSON, "{\n  \"ts\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(v.Bytes, static_cast<std::int64_t>(full.Payload.size()));

  WebMessage bare;
  bare.ID = 8;
  bare.Payload = "kein JSON <b>";
  const ViewMessage e = toViewMessage(bare);
  EXPECT_EQ(e.Received, "0001-01-01 00:00:00");  // the zero time of an unreadable stamp
  EXPECT_EQ(e.DeviceTime, "");
  EXPECT_EQ(e.Position, "");
  EXPECT_EQ(e.MapLink, "");
  EXPECT_EQ(e.Speed, "");
  EXPECT_FALSE(e.Parsed);
  EXPECT_EQ(e.JSON, bare.Payload);
  EXPECT_EQ(e.Bytes, 13);
}

// Only both coordinates at exactly 0 mean "no fix"; one of them alone is a place.
TEST(ToViewMessage, PositionColumnWithAndWithoutFix) {
  struct Case {
    std::optional<double> lat, lon;
    std::string position;
    bool link;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, "kein GPS-Fix", false},
      {-0.0, 0.0, "kein GPS-Fix", false},
      {0.0, 13.405, "0.000000, 13.405000", true},
      {52.52, 0.0, "52.520000, 0.000000", true},
      {0.0000004, 0.0, "0.000000, 0.000000", true},  // not exactly 0: a position, however it rounds
      {std::nullopt, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    WebMessage m;
    m.Lat = c.lat;
    m.Lon = c.lon;
    const ViewMessage v = toViewMessage(m);
    EXPECT_EQ(v.Position, c.position) << c.position;
    EXPECT_EQ(!v.MapLink.empty(), c.link) << c.position;
  }
}

TEST(ToViewMessage, FirstRecordsIOWithNamesInKeyOrder) {
  WebMessage m;
  // Keys are sorted as text, not as numbers, so 239 comes before 66. The value 12850 is scaled by
  // a thousandth to 12.85 V.
  m.IO = {{"66", "12850"}, {"239", "1"}, {"9999", "7"}, {"iccid", "8937"}, {"181", "kaputt"}};
  const std::vector<viewIO> want = {
      {"GNSS-PDOP", "kaputt", "181"},  // no number: as sent
      {"Zündung", "1", "239"},
      {"Bordspannung", "12.85 V", "66"},
      {"", "7", "9999"},  // unknown id: no name, the value as sent
      {"", "8937", "iccid"},
  };
  EXPECT_EQ(toViewMessage(m).IO, want);
}

}  // namespace
}  // namespace rovelog
