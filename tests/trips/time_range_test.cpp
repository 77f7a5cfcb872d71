/*
 * Checks how the texts of a from and a to field become a half-open range in UTC milliseconds, and
 * how a time is printed back. parseTimeRange fills an empty end from `now`, parseOpenTimeRange
 * from the 64-bit limits. Tests that read local dates run in the LocalZone fixture, since their
 * results depend on the zone.
 */
#include "trips/time_range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_time_zone.hpp"

namespace rovelog {
namespace {

// The zone is a member, so it is set before a test body runs, anew for each test.
class LocalZone : public ::testing::Test {
  testing::ScopedTimeZone zone_{testing::kCentralEuropeanTime};
};

constexpr std::int64_t kHour = 60 * 60 * 1000;
// 2026-12-17T00:00:00Z and 2026-07-01T00:00:00Z.
constexpr std::int64_t kDec17Utc = 1797465600000;
constexpr std::int64_t kJul1Utc = 1782864000000;
// These limits stand for an end left open.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST_F(LocalZone, RangesReadLocalDatesTimesAndRfc3339) {
  // A fixed noon in UTC keeps the results independent of the real clock.
  const std::int64_t now = kDec17Utc + 12 * kHour;
  struct Case {
    std::string from, to;
    TimeRange expected;
  };
  // A date as the end means the next local midnight, 23:00 UTC in winter, even if that is later
  // than `now`. 06:00:00.250 at +05:00 is 01:00:00.250 UTC.
  const std::vector<Case> cases = {
      {"", "", {now - 24 * kHour, now}},
      // A date is local midnight (UTC+1 in winter, UTC+2 in summer) ...
      {"2026-12-17", "", {kDec17Utc - kHour, now}},
      {"2026-07-01", "", {kJul1Utc - 2 * kHour, now}},
      // ... and as the end it takes in the whole day.
      {"2026-12-17", "2026-12-17", {kDec17Utc - kHour, kDec17Utc + 23 * kHour}},
      {"", "2026-12-17", {kDec17Utc - kHour, kDec17Utc + 23 * kHour}},  // the 24 hours up to the end
      {"2026-12-17T08:00", "2026-12-17T09:30", {kDec17Utc + 7 * kHour, kDec17Utc + 8 * kHour + kHour / 2}},
      // RFC 3339 carries its own offset; the local zone plays no part.
      {"2026-12-17T00:00:00Z", "2026-12-17T06:00:00.250+05:00", {kDec17Utc, kDec17Utc + kHour + 250}},
  };
  for (const auto& c : cases) {
    const auto range = parseTimeRange(c.from, c.to, now);
    ASSERT_TRUE(range) << c.from << " " << c.to << ": " << range.error().message;
    EXPECT_EQ(*range, c.expected) << c.from << " " << c.to;
  }
  // The pair 18 to 17 December is empty rather than reversed: both texts resolve to the midnight
  // between the two days. A time with Z needs its seconds, and times before 1970 are refused.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"2026-13-01", ""}, {"2026-02-30", ""}, {"17.12.2026", ""}, {"2026-12-17T24:00", ""},
           {"2026-12-17 08:00", ""}, {"", "gestern"}, {"2026-12-18", "2026-12-17"},
           {"2026-12-17T08:00", "2026-12-17T08:00"}, {"1969-12-31T23:00:00Z", ""}, {"2026-12-17T08:00Z", ""}}) {
    const auto range = parseTimeRange(from, to, now);
    EXPECT_FALSE(range) << from << " " << to;
  }
  // The message names the end at fault, quotes the input and lists the accepted forms.
  const auto bad = parseTimeRange("gestern", "", now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "ungültiger Anfang \"gestern\" (erwartet 2026-12-17, 2026-12-17T08:00 oder RFC 3339)");
}

TEST_F(LocalZone, OpenRangesHaveNoDefaultEnds) {
  EXPECT_EQ(parseOpenTimeRange("", ""), (TimeRange{kMin, kMax}));
  EXPECT_EQ(parseOpenTimeRange("2026-12-17", ""), (TimeRange{kDec17Utc - kHour, kMax}));
  EXPECT_EQ(parseOpenTimeRange("", "2026-12-17"), (TimeRange{kMin, kDec17Utc + 23 * kHour}));
  EXPECT_FALSE(parseOpenTimeRange("2026-12-18", "2026-12-17"));
  EXPECT_FALSE(parseOpenTimeRange("", "morgen"));
}

TEST(UtcMillisText, PrintsMillisecondsInUtc) {
  // Milliseconds are padded to three digits, so 5 prints as .005. Negative times round down to the
  // second before, so -1 is .999 of the last second of 1969.
  EXPECT_EQ(utcMillisText(kDec17Utc + 8 * kHour + 5), "2026-12-17T08:00:00.005Z");
  EXPECT_EQ(utcMillisText(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace rovelog
