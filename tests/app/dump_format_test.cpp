// The lines that dump prints for a record.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/dump_format.hpp"
#include "support/scoped_time_zone.hpp"

namespace rovelog {
namespace {

TEST(DeviceTimeText, CutsMillisecondsTowardThePast) {
  const testing::ScopedTimeZone utc("UTC0");
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {999, "1970-01-01 00:00:00"},
      {1000, "1970-01-01 00:00:01"},
      {-1, "1969-12-31 23:59:59"},
      {-1000, "1969-12-31 23:59:59"},
      {-1001, "1969-12-31 23:59:58"},
      {1'714'557'600'999, "2024-05-01 10:00:00"},
      {-62'135'596'800'000, "0001-01-01 00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(deviceTimeText(c.millis), c.text) << c.millis;
  // The extremes neither crash nor overflow.
  EXPECT_FALSE(deviceTimeText(std::numeric_limits<std::int64_t>::min()).empty());
  EXPECT_FALSE(deviceTimeText(std::numeric_limits<std::int64_t>::max()).empty());
}

TEST(DeviceTimeText, FollowsTheZoneOfTheEnvironment) {
  const testing::ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(deviceTimeText(0), "1970-01-01 01:00:00");
  EXPECT_EQ(deviceTimeText(1'719'792'000'000), "2024-07-01 02:00:00");  // summer time
}

DumpRow rowWith(std::optional<double> lat, std::optional<double> lon, std::optional<double> speed,
                std::optional<std::int64_t> event) {
  DumpRow r;
  r.ID = 7;
  r.IMEI = "356307042441013";
  r.TS = 1'714'557'600'000;
  r.Lat = lat;
  r.Lon = lon;
  r.Speed = speed;
  r.Event = event;
  return r;
}

TEST(FormatDumpRow, SummaryLine) {
  const testing::ScopedTimeZone utc("UTC0");
  const std::string head = "#7  imei=356307042441013  2024-05-01 10:00:00";
  struct Case {
    DumpRow row;
    std::string line;
  };
  const Case cases[] = {
      {rowWith(52.520008, 13.404954, 48.4, 239), head + "  pos=52.520008,13.404954  speed=48km/h  evt=239\n"},
      {rowWith(52.5, std::nullopt, std::nullopt, std::nullopt), head + "\n"},
      {rowWith(std::nullopt, 13.4, 0.0, 0), head + "  speed=0km/h  evt=0\n"},
      {rowWith(-33.8688197, -151.2092958, 0.5, -1), head + "  pos=-33.868820,-151.209296  speed=0km/h  evt=-1\n"},
      {rowWith(0, 0, 1.5, std::nullopt), head + "  pos=kein Fix  speed=2km/h\n"},
      {rowWith(-0.0, 0, std::nullopt, 0), head + "  pos=kein Fix  evt=0\n"},
      {rowWith(0, 13.4, std::nullopt, std::nullopt), head + "  pos=0.000000,13.400000\n"},
      {rowWith(0.0000001, 0, std::nullopt, std::nullopt), head + "  pos=0.000000,0.000000\n"},
      {rowWith(std::nullopt, std::nullopt, 2.5, std::nullopt), head + "  speed=2km/h\n"},
      {rowWith(std::nullopt, std::nullopt, 3.5, std::nullopt), head + "  speed=4km/h\n"},
      {rowWith(std::nullopt, std::nullopt, 2.5000001, std::nullopt), head + "  speed=3km/h\n"},
      {rowWith(std::nullopt, std::nullopt, 1e20, std::nullopt), head + "  speed=100000000000000000000km/h\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDumpRow(c.row), c.line);
}

TEST(FormatDumpRow, IOLinesInByteOrderPaddedToSixCharacters) {
  const testing::ScopedTimeZone utc("UTC0");
  DumpRow r = rowWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  r.IO = {{"239", "1"}, {"1000", "x"}, {"16", "123"}, {"a", "\"text\""}, {"B", "b"}, {"longkey", "v"},
          {"sixsix", "6"}, {"äb", "u"}};
  EXPECT_EQ(formatDumpRow(r),
            "#7  imei=356307042441013  2024-05-01 10:00:00\n"
            "    io 1000   = x\n"
            "    io 16     = 123  Gesamtkilometer (GNSS) 123 m\n"
            "    io 239    = 1  Zündung 1\n"
            "    io B      = b\n"
            "    io a      = \"text\"\n"
            "    io longkey = v\n"
            "    io sixsix = 6\n"
            "    io äb     = u\n");
}

// The raw value stays where it was; a known id's meaning follows it after two
// blanks, an unknown id's line ends with the raw value.
TEST(FormatDumpRow, KnownIDsGetTheirMeaningAppended) {
  const testing::ScopedTimeZone utc("UTC0");
  DumpRow r = rowWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  r.IO = {{"66", "12850"}, {"12", "n/a"}, {"17", "-981"}, {"181", ""}, {"9999", "12850"}, {"iccid", "8937"}};
  EXPECT_EQ(formatDumpRow(r),
            "#7  imei=356307042441013  2024-05-01 10:00:00\n"
            "    io 12     = n/a  Kraftstoffverbrauch (GPS) n/a\n"
            "    io 17     = -981  Beschleunigung X -981 mG\n"
            "    io 181    =   GNSS-PDOP\n"
            "    io 66     = 12850  Bordspannung 12.85 V\n"
            "    io 9999   = 12850\n"
            "    io iccid  = 8937\n");
}

// A device's name ends the summary line after two blanks, whatever came
// before it; the IO lines stay where they were.
TEST(FormatDumpRow, ANameEndsTheSummaryLine) {
  const testing::ScopedTimeZone utc("UTC0");
  const std::string head = "#7  imei=356307042441013  2024-05-01 10:00:00";
  struct Case {
    DumpRow row;
    std::string line;
  };
  const Case cases[] = {
      {rowWith(52.520008, 13.404954, 48.4, 239),
       head + "  pos=52.520008,13.404954  speed=48km/h  evt=239  Kühlwagen „Süd“\n"},
      {rowWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt), head + "  Kühlwagen „Süd“\n"},
      {rowWith(0, 0, std::nullopt, std::nullopt), head + "  pos=kein Fix  Kühlwagen „Süd“\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDumpRow(c.row, "Kühlwagen „Süd“"), c.line);
  DumpRow withIO = rowWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  withIO.IO = {{"239", "1"}};
  EXPECT_EQ(formatDumpRow(withIO, "Bagger"), head + "  Bagger\n    io 239    = 1  Zündung 1\n");
}

}  // namespace
}  // namespace rovelog
