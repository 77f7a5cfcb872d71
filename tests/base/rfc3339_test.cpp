/*
 * Feeds timestamps to base::parseRFC3339 and checks that well-formed ones come out in UTC and that
 * the rest give std::nullopt.
 */
#include "base/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using base::parseRFC3339;
using base::RFC3339Instant;
using std::chrono::sys_days;
using namespace std::chrono_literals;

constexpr sys_days kDay{std::chrono::year{2026} / 12 / 17};

TEST(ParseRFC3339, OffsetsAndFractionsComeOutInUTC) {
  struct Case {
    std::string text;
    // The time in whole seconds, then the fraction in nanoseconds, so .5 is 500'000'000.
    RFC3339Instant instant;
  };
  // The offset is subtracted to reach UTC: 08:00 at +01:00 is 07:00, and 08:00 at -02:30 is 10:30.
  const Case cases[] = {
      {"2026-12-17T08:00:00Z", {kDay + 8h, 0}},
      {"2026-12-17T08:00:00+01:00", {kDay + 7h, 0}},
      {"2026-12-17T08:00:00-02:30", {kDay + 10h + 30min, 0}},
      {"2026-12-17T00:30:00+01:00", {kDay - 30min, 0}},  // the day before in UTC
      {"2026-12-17T08:00:00.5Z", {kDay + 8h, 500'000'000}},
      {"2026-12-17T08:00:00.123456789Z", {kDay + 8h, 123'456'789}},
      {"2026-12-17T08:00:00.1234567899Z", {kDay + 8h, 123'456'789}},  // cut, not rounded
      {"0001-01-01T00:00:00Z", {sys_days{std::chrono::year{1} / 1 / 1}, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.instant) << c.text;
}

TEST(ParseRFC3339, RefusesWhatIsNotOne) {
  // Second 60 is refused, so a leap second can't be read. The last row has the right length but a
  // sign for its first digit, which a lenient number reader would accept as year 26.
  const char* const cases[] = {
      "",
      "2026-12-17",
      "2026-12-17T08:00",
      "2026-12-17T08:00:00",        // no zone
      "2026-12-17 08:00:00Z",       // blank for T
      "2026-02-30T08:00:00Z",       // no such day
      "2026-12-17T24:00:00Z",
      "2026-12-17T08:60:00Z",
      "2026-12-17T08:00:60Z",
      "2026-12-17T08:00:00.Z",      // a point without digits
      "2026-12-17T08:00:00+0100",
      "2026-12-17T08:00:00+24:00",
      "2026-12-17T08:00:00Zx",
      "+026-12-17T08:00:00Z",
  };
  for (const char* text : cases) EXPECT_EQ(parseRFC3339(text), std::nullopt) << text;
}

}  // namespace
