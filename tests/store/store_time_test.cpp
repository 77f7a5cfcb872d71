// The received_at time stamp text and its parse back.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"

namespace rovelog {
namespace {

using namespace std::chrono;

UtcTime at(sys_days day, seconds time, std::int32_t nanos = 0) { return UtcTime{day + time, nanos}; }

TEST(TimestampText, FormatTrimsTheFraction) {
  const sys_days day = 2024y / May / 1;
  struct Case {
    UtcTime time;
    const char* text;
  };
  const Case cases[] = {
      {at(day, 10h + 2min + 3s), "2024-05-01T10:02:03Z"},
      {at(day, 0s, 500'000'000), "2024-05-01T00:00:00.5Z"},
      {at(day, 23h + 59min + 59s, 123'456'789), "2024-05-01T23:59:59.123456789Z"},
      {at(day, 0s, 1), "2024-05-01T00:00:00.000000001Z"},
      {at(day, 0s, 120'000), "2024-05-01T00:00:00.00012Z"},
      {at(sys_days{1970y / January / 1}, 0s), "1970-01-01T00:00:00Z"},
      {at(sys_days{1969y / December / 31}, 23h + 59min + 59s, 999'000'000), "1969-12-31T23:59:59.999Z"},
      {UtcTime{}, "0001-01-01T00:00:00Z"},
      {at(sys_days{9999y / December / 31}, 23h + 59min + 59s), "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTimestamp(c.time), c.text);
    EXPECT_EQ(parseRfc3339(c.text), c.time) << c.text;
  }
}

TEST(TimestampText, FromTheClock) {
  const auto t = sys_days{2024y / February / 29} + 12h + 1ns;
  EXPECT_EQ(formatTimestamp(UtcTime::fromSys(t)), "2024-02-29T12:00:00.000000001Z");
  const auto before = sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms;
  EXPECT_EQ(formatTimestamp(UtcTime::fromSys(before)), "1969-12-31T23:59:59.25Z");
  EXPECT_FALSE(UtcTime::now().isZero());
}

TEST(TimestampText, ParseAcceptsOffsetsAndLongFractions) {
  struct Case {
    const char* text;
    const char* utc;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T00:30:00-01:30", "2024-05-01T02:00:00Z"},
      {"2024-01-01T00:00:00.1+00:00", "2024-01-01T00:00:00.1Z"},
      {"2024-01-01T00:00:00.1234567891234Z", "2024-01-01T00:00:00.123456789Z"},
      {"2024-03-01T00:00:00+23:59", "2024-02-29T00:01:00Z"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(formatTimestamp(*parsed), c.utc) << c.text;
  }
}

TEST(TimestampText, ParseRejectsWhatIsNoDateTime) {
  const char* cases[] = {
      "",
      "gestern",
      "2024-05-01",
      "2024-05-01 10:00:00Z",
      "2024-05-01t10:00:00Z",
      "2024-05-01T10:00:00",
      "2024-05-01T10:00:00z",
      "2024-05-01T10:00:00ZX",
      "2024-05-01T10:00:00.Z",
      "2024-05-01T10:00:00,5Z",
      "2024-02-30T10:00:00Z",
      "2023-02-29T10:00:00Z",
      "2024-13-01T10:00:00Z",
      "2024-00-01T10:00:00Z",
      "2024-05-00T10:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:60Z",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+01:60",
      "2024-05-01T10:00:00+0100",
      "24-05-01T10:00:00Z",
      "+2024-05-01T10:00:00Z",
      "2024-5-01T10:00:00Z",
  };
  for (const char* text : cases) EXPECT_EQ(parseRfc3339(text), std::nullopt) << text;
}

}  // namespace
}  // namespace rovelog
