#pragma once

// Daily summaries and the trip log (Fahrtenbuch) of one device over a time
// range, from its records: distances, driving and idle times, ignition hours,
// odometer and fuel readings. The trips are the map's (trips/route.hpp), split
// by the same code; days are local calendar days (the zone of TZ).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tracker/record.hpp"
#include "trips/route.hpp"
#include "trips/time_range.hpp"

namespace rovelog::reports {

// The longest range one report covers, in local calendar days.
inline constexpr int kMaxReportDays = 366;
// What one report holds at most: the route's points (records with a fix; a
// long stop keeps one every few minutes) and the spells of ignition on
// together. A tracker at one record per 30 s fills a year with about
// a million records, most of them standing.
inline constexpr std::size_t kMaxReportItems = 2'000'000;

// The IO values a report reads: ignition, the total odometer (metres) and the
// fuel used (GPS, in 0.001 l).
inline constexpr std::string_view kIgnitionKey = "239";
inline constexpr std::string_view kOdometerKey = "16";
inline constexpr std::string_view kFuelKey = "12";
inline constexpr double kFuelLitresPerUnit = 0.001;

// The failures of a report, domain "report".
inline constexpr std::string_view kReportErrorDomain = "report";
inline constexpr int kRangeTooLongCode = 1;
inline constexpr int kTooManyRecordsCode = 2;

// Fails with a German line for a range longer than kMaxReportDays local days.
base::Status checkReportRange(const TimeRange& range);

struct DayFigures {
  std::string date;          // local "YYYY-MM-DD"
  std::int64_t fromMs = 0;   // the day's part of the range: [fromMs, toMs)
  std::int64_t toMs = 0;
  double distanceKm = 0;     // of the trips, a leg across midnight split by time
  std::int64_t drivingMs = 0;   // time in trips
  std::int64_t idleMs = 0;      // ignition on outside the trips
  std::int64_t ignitionMs = 0;  // ignition on
  int trips = 0;                // trips that began on the day
  double maxSpeed = 0;          // km/h, of the trips' records of the day
  std::optional<double> odometerStartKm = {};  // first and last IO 16 reading of the day
  std::optional<double> odometerEndKm = {};
  std::optional<double> fuelLitres = {};  // IO 12's rise over the day; none without a reading
  std::int64_t records = 0;
};

struct TripFigures {
  std::int64_t startMs = 0;  // device time of its first and last record
  std::int64_t endMs = 0;
  double startLat = 0, startLon = 0;
  double endLat = 0, endLon = 0;
  std::string startZone = {};  // the zone the position lies in; empty for none
  std::string endZone = {};
  double distanceKm = 0;
  double maxSpeed = 0;
  std::optional<double> odometerStartKm = {};  // IO 16 of its first and last record
  std::optional<double> odometerEndKm = {};
};

struct Report {
  TimeRange range;
  std::vector<DayFigures> days;   // every local day the range touches, in order
  std::vector<TripFigures> trips;  // in order of their start
  DayFigures totals;  // sums; maxSpeed the highest; odometer the first and last reading; no date
};

// The zone name at a position, empty for none.
using ZoneNamer = std::function<std::string(double lat, double lon)>;

// Builds a report from a device's records, given in device time order (as
// the store's scans hand them on).
//
// Ignition on (IO 239 = 1; a record without IO 239 keeps the value last
// sent) counts from a record to the next one, where they lie at most the
// route's gap (5 minutes) apart. Idle time is the part of it outside the
// trips: the vehicle stands or creeps about without a trip by the map's rule.
class ReportBuilder {
 public:
  // Fails like checkReportRange.
  static base::Result<ReportBuilder> start(const TimeRange& range, const RouteRules& rules = {});

  // Fails with kTooManyRecordsCode once kMaxReportItems is reached.
  base::Status add(const Record& record);
  // The figures; `zones` names the trips' ends where given.
  Report finish(const ZoneNamer& zones = {}) &&;

 private:
  ReportBuilder(const TimeRange& range, const RouteRules& rules, std::vector<DayFigures> days);
  std::size_t dayOf(std::int64_t ms) const;
  void addPoint(const RoutePoint& point, double odometerM);

  TimeRange range_;
  RouteRules rules_;
  std::vector<DayFigures> days_;
  // The route's points and parallel their odometer readings (NaN for none).
  std::vector<RoutePoint> points_;
  std::vector<double> odometerM_;
  std::size_t runStart_ = 0;  // the first point of the standing run the last point is in
  // Spells of ignition on, in order, joined where they touch.
  std::vector<std::pair<std::int64_t, std::int64_t>> ignition_;
  std::optional<std::int64_t> previousTS_;
  bool ignitionOn_ = false;
  std::optional<double> lastFuel_;
};

// Figures as the pages show them: "12,3" (km, one decimal, a decimal comma,
// thousands grouped with "."), "2 h 06 min" (to the nearest minute).
std::string germanKm(double km);
std::string germanDecimal(double value, int decimals);
std::string germanDuration(std::int64_t ms);

// The CSV downloads (RFC 4180, CRLF, a header row, no totals): one row per
// day or per trip, numbers with a decimal point, distances and odometer
// readings in km with three decimals, durations in whole seconds, times as
// RFC 3339 in UTC.
std::string daysCSV(const Report& report, std::string_view imei);
std::string tripsCSV(const Report& report, std::string_view imei);

}  // namespace rovelog::reports
