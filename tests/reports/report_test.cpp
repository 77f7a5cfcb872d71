/*
 * Checks the report figures against values worked out by hand from simulated drives. Tracker
 * produces the records, with position, odometer and fuel carrying on from one drive to the next;
 * ThreeDays makes four drives with it and feeds the records of a range, in time order, to a
 * ReportBuilder, whose finish yields days, trips and totals. One test compares the trips with
 * those splitRoute finds in the same records, others check range limits, German number texts and
 * CSV. The time zone has to be set before local() is called, since the expected times depend on
 * it.
 */
#include "reports/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>
#include <string>
#include <vector>

#include "base/number_text.hpp"
#include "support/scoped_time_zone.hpp"
#include "trips/route.hpp"

namespace rovelog::reports {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;
// One step is about 1.00076 km by position, but the odometer adds exactly 1 km. The two sources
// can thus be told apart: 50 steps are about 50.038 km of distance and 50 km on the odometer.
constexpr double kStepDeg = 0.009;  // one minute's drive, along the meridian 13.4° E
// Along a meridian the haversine is the arc: R · Δφ.
const double kStepKm = 6371.0088 * kStepDeg * std::numbers::pi / 180.0;

// Local time (the zone the test sets) as Unix milliseconds.
std::int64_t local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // -1 lets mktime decide from the zone whether summer time applies; a fixed value would shift the
  // times in the other half of the year by an hour.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

// A tracker's records, minute by minute, with the odometer (IO 16, +1000 m
// per minute driven) and the fuel counter (IO 12: +100 per minute driven,
// +10 per minute with the ignition on standing) it would send.
struct Tracker {
  std::vector<Record> records;
  // Kept between drives, so each starts where the one before ended; the expected latitudes and
  // zones rest on this.
  double lat = 52.5;
  // In metres, while reports give kilometres: this start shows as 150000.
  std::int64_t odometer = 150'000'000;
  // Counts thousandths of a litre as the reports read it: 50 minutes driven and 20 standing add 50
  // · 100 + 20 · 10 = 5200, expected as 5.2 litres.
  std::int64_t fuel = 1'000'000;
  std::int64_t t = 0;

  void emit(double speed, int ignition, bool fix = true) {
    Record r;
    r.TS = t;
    if (fix) {
      r.Lat = lat;
      r.Lon = 13.4;
    } else {
      // A record without a fix carries the position 0, 0, with odometer and fuel still valid.
      // Taken for a real place it would add thousands of kilometres to a day, which the expected
      // distances would show.
      r.Lat = 0.0;
      r.Lon = 0.0;
    }
    r.Speed = speed;
    r.IO["239"] = std::to_string(ignition);
    r.IO["16"] = std::to_string(odometer);
    r.IO["12"] = std::to_string(fuel);
    records.push_back(std::move(r));
  }
  // Ignition on standing `idleBefore` minutes, then the segments driven
  // (`moves` minutes each, `halts` minutes standing between them), the
  // ignition on for `idleAfter` minutes more (off with the last), and three
  // parked records two minutes apart.
  void drive(std::int64_t start, int idleBefore, std::vector<int> moves, std::vector<int> halts, int idleAfter,
             int direction, std::int64_t fastAt = -1) {
    t = start;
    // The record that opens the drive: five minutes of standing after it are five intervals but
    // six records.
    emit(0, 1);
    for (int i = 0; i < idleBefore; ++i) standOn();
    for (std::size_t s = 0; s < moves.size(); ++s) {
      for (int k = 1; k <= moves[s]; ++k) {
        t += kMinuteMs;
        lat += direction * kStepDeg;
        odometer += 1000;
        fuel += 100;
        // The last minute of a segment still moves the vehicle but reports speed 0, as on arrival;
        // the trip is expected to end at this record. fastAt must hit the exact time of another
        // driven minute to have any effect.
        emit(k == moves[s] ? 0 : (t == fastAt ? 75 : 60), 1);
      }
      if (s < halts.size())
        for (int h = 0; h < halts[s]; ++h) standOn();
    }
    for (int i = 1; i <= idleAfter; ++i) {
      t += kMinuteMs;
      fuel += 10;
      // The ignition goes off with the last of these records, so the whole idleAfter minutes count
      // as ignition time and the parked records after it add none.
      emit(0, i == idleAfter ? 0 : 1);
    }
    for (int i = 0; i < 3; ++i) {
      t += 2 * kMinuteMs;
      emit(0, 0, i != 1);  // the middle one without a fix
    }
  }
  void standOn() {
    t += kMinuteMs;
    fuel += 10;
    emit(0, 1);
  }
};

// Three days driven (the second trip of the second day goes on past
// midnight) and a fourth without records.
struct ThreeDays : ::testing::Test {
  // A member, so the zone is in place before SetUp calls local() and stays until the test is over.
  testing::ScopedTimeZone zone{testing::kCentralEuropeanTime};
  Tracker tracker;

  void SetUp() override {
    // Latitudes by steps of 0.009°: A goes from 52.5 up 30 steps to 52.77, B down 20 to 52.59, C
    // up 40 to 52.95 and D down 20 to 52.77 again.
    tracker.drive(local(2026, 12, 14, 7, 55), 5, {30}, {}, 5, +1, local(2026, 12, 14, 8, 15));  // A
    tracker.drive(local(2026, 12, 14, 17, 0), 5, {20}, {}, 5, -1);                              // B
    tracker.drive(local(2026, 12, 15, 23, 35), 5, {40}, {}, 5, +1);                             // C
    tracker.drive(local(2026, 12, 16, 10, 0), 5, {10, 10}, {2}, 5, -1);                         // D
  }

  Report report(const TimeRange& range, const ZoneNamer& zones = {}) {
    auto builder = ReportBuilder::start(range);
    EXPECT_TRUE(builder.has_value());
    for (const Record& r : tracker.records) {
      // The range is half open: a record exactly at its end belongs to the next range, so
      // adjoining reports share none.
      if (r.TS < range.fromMs || r.TS >= range.toMs) continue;
      EXPECT_TRUE(builder->add(r).has_value());
    }
    return std::move(*builder).finish(zones);
  }
};

struct DayWanted {
  const char* date;
  int steps;  // minutes driven: kStepKm each
  int drivingMin, idleMin, ignitionMin, trips;
  double maxSpeed;
  std::optional<double> odoStart, odoEnd, fuel;
};

void expectDays(const Report& got, const std::vector<DayWanted>& want) {
  // The loop indexes both vectors by the same i, so the sizes have to agree before it starts.
  ASSERT_EQ(got.days.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].date);
    const DayFigures& day = got.days[i];
    EXPECT_EQ(day.date, want[i].date);
    // Distance is a sum of many computed arcs and needs a tolerance; the times are whole
    // milliseconds and are compared exactly.
    EXPECT_NEAR(day.distanceKm, want[i].steps * kStepKm, 1e-6);
    EXPECT_EQ(day.drivingMs, want[i].drivingMin * kMinuteMs);
    EXPECT_EQ(day.idleMs, want[i].idleMin * kMinuteMs);
    EXPECT_EQ(day.ignitionMs, want[i].ignitionMin * kMinuteMs);
    EXPECT_EQ(day.trips, want[i].trips);
    EXPECT_EQ(day.maxSpeed, want[i].maxSpeed);
    EXPECT_EQ(day.odometerStartKm, want[i].odoStart);
    EXPECT_EQ(day.odometerEndKm, want[i].odoEnd);
    // Presence is compared first, as a day without records has no fuel figure to dereference.
    ASSERT_EQ(day.fuelLitres.has_value(), want[i].fuel.has_value());
    if (want[i].fuel) {
      EXPECT_NEAR(*day.fuelLitres, *want[i].fuel, 1e-9);
    }
  }
}

TEST_F(ThreeDays, DaysAsComputedByHand) {
  const Report got = report({local(2026, 12, 14, 0, 0), local(2026, 12, 18, 0, 0)});
  // C splits at midnight, 20 steps to each day. The step from 23:59 to 00:00 counts with its
  // distance and time on the 15th, whose odometer yet ends at the last record, 150069. Its fuel
  // goes to the 16th: 2.05 for the rest of C, 2.12 for D and 0.1 for that step make 4.27. Driving
  // on the 16th is 20 + 22 minutes, as D's short halt counts as driving.
  expectDays(got, {
                      {"2026-12-14", 50, 50, 20, 70, 2, 75, 150000, 150050, 5.2},
                      {"2026-12-15", 20, 20, 5, 25, 1, 60, 150050, 150069, 1.95},
                      {"2026-12-16", 40, 42, 15, 57, 1, 60, 150070, 150110, 4.27},
                      {"2026-12-17", 0, 0, 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt},
                  });
  EXPECT_EQ(got.days[3].records, 0);
  EXPECT_NEAR(got.totals.distanceKm, 110 * kStepKm, 1e-6);
  EXPECT_EQ(got.totals.drivingMs, 112 * kMinuteMs);
  EXPECT_EQ(got.totals.idleMs, 40 * kMinuteMs);
  EXPECT_EQ(got.totals.ignitionMs, 152 * kMinuteMs);
  EXPECT_EQ(got.totals.trips, 4);
  EXPECT_EQ(got.totals.maxSpeed, 75);
  EXPECT_EQ(got.totals.odometerStartKm, 150000);
  EXPECT_EQ(got.totals.odometerEndKm, 150110);
  // The days add up without a gap: 5.2 + 1.95 + 4.27.
  EXPECT_NEAR(*got.totals.fuelLitres, 11.42, 1e-9);
}

TEST_F(ThreeDays, TripLogAsComputedByHand) {
  const ZoneNamer zones = [](double lat, double) -> std::string {
    // The tolerance is needed because the latitude is reached by adding 0.009 many times, which
    // collects rounding errors.
    if (std::abs(lat - 52.5) < 1e-6) return "Depot";
    if (std::abs(lat - 52.77) < 1e-6) return "Kunde, Tor 2";
    return "";
  };
  const Report got = report({local(2026, 12, 14, 0, 0), local(2026, 12, 18, 0, 0)}, zones);
  struct Wanted {
    std::int64_t start, end;
    int steps;
    double startLat, endLat;
    double odoStart, odoEnd, maxSpeed;
    const char* startZone;
    const char* endZone;
  };
  // Standing with the ignition on belongs to no trip: A starts at 8:00, after five minutes'
  // idling, and ends at 8:30 with the record of arrival. D lasts 10 + 2 + 10 minutes but has 20
  // steps.
  const Wanted want[] = {
      {local(2026, 12, 14, 8, 0), local(2026, 12, 14, 8, 30), 30, 52.5, 52.77, 150000, 150030, 75, "Depot",
       "Kunde, Tor 2"},
      {local(2026, 12, 14, 17, 5), local(2026, 12, 14, 17, 25), 20, 52.77, 52.59, 150030, 150050, 60,
       "Kunde, Tor 2", ""},
      // Across midnight: one trip of the day it began.
      {local(2026, 12, 15, 23, 40), local(2026, 12, 16, 0, 20), 40, 52.59, 52.95, 150050, 150090, 60, "", ""},
      // The two minutes' halt at 10:15 stay part of it.
      {local(2026, 12, 16, 10, 5), local(2026, 12, 16, 10, 27), 20, 52.95, 52.77, 150090, 150110, 60, "",
       "Kunde, Tor 2"},
  };
  ASSERT_EQ(got.trips.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const TripFigures& trip = got.trips[i];
    EXPECT_EQ(trip.startMs, want[i].start);
    EXPECT_EQ(trip.endMs, want[i].end);
    EXPECT_NEAR(trip.distanceKm, want[i].steps * kStepKm, 1e-6);
    EXPECT_NEAR(trip.startLat, want[i].startLat, 1e-9);
    EXPECT_NEAR(trip.endLat, want[i].endLat, 1e-9);
    EXPECT_EQ(trip.odometerStartKm, want[i].odoStart);
    EXPECT_EQ(trip.odometerEndKm, want[i].odoEnd);
    EXPECT_EQ(trip.maxSpeed, want[i].maxSpeed);
    EXPECT_EQ(trip.startZone, want[i].startZone);
    EXPECT_EQ(trip.endZone, want[i].endZone);
  }
  const std::string csv = tripsCSV(got, "356307042441013");
  // The zone name contains a comma, so it must be quoted to remain one field.
  EXPECT_NE(csv.find(",\"Kunde, Tor 2\","), std::string::npos) << csv;
}

TEST_F(ThreeDays, RangeBordersCutTripsAndDays) {
  // Inside trip A: from its tenth minute to its twentieth.
  Report got = report({local(2026, 12, 14, 8, 10), local(2026, 12, 14, 8, 20)});
  ASSERT_EQ(got.trips.size(), 1u);
  EXPECT_EQ(got.trips[0].startMs, local(2026, 12, 14, 8, 10));
  // The record of 8:20 lies outside the half-open range, so the trip ends at 8:19, nine steps
  // after 8:10.
  EXPECT_EQ(got.trips[0].endMs, local(2026, 12, 14, 8, 19));
  EXPECT_NEAR(got.trips[0].distanceKm, 9 * kStepKm, 1e-6);
  EXPECT_EQ(got.trips[0].odometerStartKm, 150010);
  EXPECT_EQ(got.trips[0].odometerEndKm, 150019);
  expectDays(got, {{"2026-12-14", 9, 9, 0, 9, 1, 75, 150010, 150019, 0.9}});
  EXPECT_EQ(got.days[0].fromMs, local(2026, 12, 14, 8, 10));
  // The day is cut to the range asked for, not to its records, the last of which is from 8:19.
  EXPECT_EQ(got.days[0].toMs, local(2026, 12, 14, 8, 20));

  // The third day alone: trip C from midnight on, counted on no day of the range.
  got = report({local(2026, 12, 16, 0, 0), local(2026, 12, 17, 0, 0)});
  ASSERT_EQ(got.trips.size(), 2u);
  EXPECT_EQ(got.trips[0].startMs, local(2026, 12, 16, 0, 0));
  EXPECT_NEAR(got.trips[0].distanceKm, 20 * kStepKm, 1e-6);
  // Two trips here against one in the four-day report: cut at midnight, C begins on this day. Fuel
  // is 4.17 instead of 4.27, as the step from 23:59 to 00:00 has no first record in the range.
  expectDays(got, {{"2026-12-16", 40, 42, 15, 57, 2, 60, 150070, 150110, 4.17}});
}

TEST_F(ThreeDays, TripsAreTheMapsAlsoWhereLongStopsAreThinned) {
  // A week parked between the drives, one record every 30 s: the stop keeps
  // few points, and the trips stay those of the map's split of every record.
  std::vector<Record> all = tracker.records;
  std::int64_t t = local(2026, 12, 16, 11, 0);
  // A copy of D's last record: standing, ignition off and with a fix, so the stop continues at the
  // same place. A week at 30 s makes 20160 of them.
  Record parked = all.back();
  for (; t < local(2026, 12, 23, 11, 0); t += 30'000) {
    parked.TS = t;
    all.push_back(parked);
  }
  // Put back before the next drive, which appends to the tracker's own records and thereby keeps
  // them in time order.
  tracker.records = all;
  tracker.drive(t + 60'000, 5, {10}, {}, 5, +1);
  all = tracker.records;
  const Report got = report({local(2026, 12, 14, 0, 0), local(2026, 12, 24, 0, 0)});
  // splitRoute gets every record at once, the builder one after another; start, end and distance
  // have to agree all the same.
  const Route map = splitRoute(std::span<const Record>(all));
  ASSERT_EQ(got.trips.size(), map.trips.size());
  for (std::size_t i = 0; i < map.trips.size(); ++i) {
    EXPECT_EQ(got.trips[i].startMs, map.trips[i].startMs);
    EXPECT_EQ(got.trips[i].endMs, map.trips[i].endMs);
    EXPECT_DOUBLE_EQ(got.trips[i].distanceKm, map.trips[i].distanceKm);
  }
  // The 14th to the 23rd, the parked days without a trip included.
  EXPECT_EQ(got.days.size(), 10u);
  EXPECT_EQ(got.totals.trips, 5);
}

TEST(ReportRange, DaysAreLocalAndBounded) {
  const testing::ScopedTimeZone zone(testing::kCentralEuropeanTime);
  // Summer time begins on 2027-03-28: a day of 23 hours.
  auto builder = ReportBuilder::start({local(2027, 3, 28, 0, 0), local(2027, 3, 30, 0, 0)});
  ASSERT_TRUE(builder.has_value());
  // No record is added: the days come from the range alone.
  const Report got = std::move(*builder).finish();
  ASSERT_EQ(got.days.size(), 2u);
  EXPECT_EQ(got.days[0].toMs - got.days[0].fromMs, 23 * 60 * kMinuteMs);
  EXPECT_EQ(got.days[1].date, "2027-03-29");

  EXPECT_TRUE(checkReportRange({local(2028, 1, 1, 0, 0), local(2029, 1, 1, 0, 0)}).has_value());  // 366 days
  // 365 days of 2027 and two of 2028 make 367, one more than the limit that the leap year 2028
  // just meets above.
  const auto tooLong = checkReportRange({local(2027, 1, 1, 0, 0), local(2028, 1, 3, 0, 0)});
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message, "Zeitraum zu lang: höchstens 366 Tage je Bericht");
  EXPECT_TRUE(tooLong.error().is(kReportErrorDomain, kRangeTooLongCode));
}

TEST(ReportText, GermanFigures) {
  struct Case {
    double value;
    int decimals;
    const char* want;
  };
  // -0.04 rounds to zero at one decimal and must lose its minus sign with it, while -1234.5 keeps
  // it.
  for (const Case& c : {Case{0, 1, "0,0"}, Case{12.34, 1, "12,3"}, Case{1234.56, 1, "1.234,6"},
                        Case{150110, 1, "150.110,0"}, Case{1234567.891, 3, "1.234.567,891"},
                        Case{-0.04, 1, "0,0"}, Case{-1234.5, 1, "-1.234,5"}})
    EXPECT_EQ(germanDecimal(c.value, c.decimals), c.want) << c.value;
  struct Duration {
    std::int64_t ms;
    const char* want;
  };
  // Rounded to the nearest minute, with half a minute going up: 29'999 ms give 0 and 30'000 give
  // 1. 25 h 59 min 40 s carry over into the hour, and hours run on past 24.
  for (const Duration& c : {Duration{0, "0 h 00 min"}, Duration{(2 * 60 + 6) * kMinuteMs, "2 h 06 min"},
                            Duration{29'999, "0 h 00 min"}, Duration{30'000, "0 h 01 min"},
                            Duration{(25 * 60 + 59) * kMinuteMs + 40'000, "26 h 00 min"}})
    EXPECT_EQ(germanDuration(c.ms), c.want) << c.ms;
}

TEST_F(ThreeDays, DaysCSV) {
  const Report got = report({local(2026, 12, 14, 0, 0), local(2026, 12, 16, 0, 0)});
  const std::string csv = daysCSV(got, "356307042441013");
  const std::string header =
      "IMEI,Datum,Beginn,Ende,Strecke (km),Fahrzeit (s),Standzeit mit Zündung an (s),Betriebsstunden (s),Fahrten,"
      "Höchstgeschwindigkeit (km/h),Kilometerstand Beginn (km),Kilometerstand Ende (km),Kraftstoff (l)\r\n";
  // The header is checked first, as its length is the offset at which the first row is looked for.
  ASSERT_EQ(csv.substr(0, header.size()), header);
  // The day's borders are written in UTC: local midnight in December is 23:00 of the day before.
  // Times are in seconds, so 50, 20 and 70 minutes become 3000, 1200 and 4200.
  const std::string first = "356307042441013,2026-12-14,2026-12-13T23:00:00.000Z,2026-12-14T23:00:00.000Z," +
                            base::fixedDecimals(50 * kStepKm, 3) + ",3000,1200,4200,2,75,150000.000,150050.000,5.200\r\n";
  EXPECT_EQ(csv.substr(header.size(), first.size()), first);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);  // the header and two days, no totals
}

}  // namespace
}  // namespace rovelog::reports
