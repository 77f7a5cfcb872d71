/*
 * Turns one device's records into per-day and per-trip figures and writes them as CSV or German
 * text. The range is first cut into local days; records then pass one by one through add, which
 * books counts, ignition spells, odometer and fuel at once and keeps route points for later.
 * finish splits those points into trips, spreads legs and ignition spells over the days and sums
 * the days into totals. Records must come in time order, because add compares each one with its
 * predecessor and the spells and points are later walked as sorted lists. finish moves the days
 * out, so a builder serves for one report.
 */
#include "reports/report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <span>

#include "base/csv_write.hpp"
#include "base/number_text.hpp"

namespace rovelog::reports {

namespace {

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// The local midnight that begins the day of `ms`, `addDays` days on.
std::optional<std::int64_t> localMidnight(std::int64_t ms, int addDays) {
  // Plain division would round -1 ms up to second 0, which may already belong to the next day.
  const auto t = static_cast<std::time_t>(base::floorDiv(ms, 1000));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // The day may run past the end of the month: mktime turns 32 January into 1 February.
  tm.tm_mday += addDays;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // The flag from localtime_r holds for the time of `ms`, not for midnight. With -1 mktime works
  // it out anew, so a day on which the clocks change comes out 23 or 25 hours long.
  tm.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&tm);
  if (midnight == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(midnight) * 1000;
}

std::string localDateText(std::int64_t ms) {
  const auto t = static_cast<std::time_t>(base::floorDiv(ms, 1000));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

// The local days the range touches, each cut to the range; nullopt past
// kMaxReportDays.
std::optional<std::vector<DayFigures>> daysOf(const TimeRange& range) {
  std::vector<DayFigures> days;
  if (range.toMs <= range.fromMs) return days;
  // A coarse bound that keeps the loop short for absurd ranges. The spare day leaves room for
  // clock changes; the exact count is made in the loop.
  if (range.toMs - range.fromMs > (kMaxReportDays + 1) * kDayMs) return std::nullopt;
  auto start = localMidnight(range.fromMs, 0);
  // Without a first midnight the list stays empty, which is not the "too long" failure: add then
  // ignores the records.
  if (!start) return days;
  while (*start < range.toMs) {
    auto next = localMidnight(*start, 1);
    // A zone the C library cannot step through counts whole UTC days.
    const std::int64_t end = next && *next > *start ? *next : *start + kDayMs;
    // Reached only when a further day is needed, so exactly kMaxReportDays days still pass.
    if (days.size() == static_cast<std::size_t>(kMaxReportDays)) return std::nullopt;
    DayFigures day;
    // The first midnight may lie before the range. From 10:00 to 09:00 the next day gives two
    // parts, 10:00 to midnight and midnight to 09:00.
    day.date = localDateText(std::max(*start, range.fromMs));
    day.fromMs = std::max(*start, range.fromMs);
    day.toMs = std::min(end, range.toMs);
    days.push_back(std::move(day));
    *start = end;
  }
  return days;
}

base::Error tooLong() {
  return base::Error("Zeitraum zu lang: höchstens " + std::to_string(kMaxReportDays) + " Tage je Bericht",
                     std::string(kReportErrorDomain), kRangeTooLongCode);
}

// The whole text must be a finite number: "12.5" counts, while "", "12 km" and "inf" are treated
// like a missing key.
std::optional<double> numberOf(const Record& r, std::string_view key) {
  const auto found = r.IO.find(std::string(key));
  if (found == r.IO.end()) return std::nullopt;
  const std::string& text = found->second;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Shortest text that reads back as the same double.
std::string shortest(double value) {
  // A value that is not finite is written as 0. The buffer suffices, as the shortest form of a
  // double takes at most 24 characters.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, std::isfinite(value) ? value : 0.0);
  return std::string(text, ec == std::errc{} ? end : text);
}

std::string wholeSeconds(std::int64_t ms) { return std::to_string(std::llround(static_cast<double>(ms) / 1000.0)); }

// The fields are only views. Temporary strings in a caller's list live until the call ends, so no
// view may be kept beyond it.
void appendRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) out += ',';
    first = false;
    base::appendCSVField(out, field);
  }
  out += "\r\n";
}

// An empty field keeps "no reading" apart from a reading of 0.
std::string optionalFixed(const std::optional<double>& value, int decimals) {
  return value ? base::fixedDecimals(*value, decimals) : std::string();
}

}  // namespace

// Runs the same split as ReportBuilder::start and drops the days, so the two cannot disagree about
// a range.
base::Status checkReportRange(const TimeRange& range) {
  if (!daysOf(range)) return base::fail(tooLong());
  return {};
}

ReportBuilder::ReportBuilder(const TimeRange& range, const RouteRules& rules, std::vector<DayFigures> days)
    : range_(range), rules_(rules), days_(std::move(days)) {}

base::Result<ReportBuilder> ReportBuilder::start(const TimeRange& range, const RouteRules& rules) {
  auto days = daysOf(range);
  if (!days) return base::fail(tooLong());
  return ReportBuilder(range, rules, std::move(*days));
}

// Finds the first day that begins after `ms` and steps back one. Times before the first day give
// day 0, times after the last day the last one. The result is an index only if days_ is not empty,
// which callers must ensure.
std::size_t ReportBuilder::dayOf(std::int64_t ms) const {
  const auto after = std::upper_bound(days_.begin(), days_.end(), ms,
                                      [](std::int64_t t, const DayFigures& day) { return t < day.fromMs; });
  return after == days_.begin() ? 0 : static_cast<std::size_t>(after - days_.begin() - 1);
}

base::Status ReportBuilder::add(const Record& r) {
  // Records outside the half-open range are skipped without an error.
  if (r.TS < range_.fromMs || r.TS >= range_.toMs || days_.empty()) return {};
  if (points_.size() + ignition_.size() >= kMaxReportItems)
    return base::fail(base::Error("zu viele Datensätze im Zeitraum für einen Bericht, bitte einen kürzeren Zeitraum wählen",
                                  std::string(kReportErrorDomain), kTooManyRecordsCode));
  DayFigures& day = days_[dayOf(r.TS)];
  ++day.records;

  // ignitionOn_ still holds the state as of the previous record here; this record's own value is
  // read only afterwards. On at 0 s and off at 30 s therefore counts 30 s.
  if (previousTS_ && ignitionOn_) {
    const std::int64_t gap = elapsedMs(*previousTS_, r.TS);
    if (gap > 0 && gap <= rules_.maxGapMs) {
      // Records with ignition on at 0, 30 and 60 s make one spell from 0 to 60 s. After a gap that
      // is too long, the last spell does not end at the previous record, so a new one begins.
      if (!ignition_.empty() && ignition_.back().second == *previousTS_)
        ignition_.back().second = r.TS;
      else
        ignition_.emplace_back(*previousTS_, r.TS);
    }
  }
  previousTS_ = r.TS;
  if (const auto ignition = numberOf(r, kIgnitionKey)) ignitionOn_ = *ignition != 0;

  const auto odometer = numberOf(r, kOdometerKey);
  if (odometer) {
    if (!day.odometerStartKm) day.odometerStartKm = *odometer / 1000.0;
    day.odometerEndKm = *odometer / 1000.0;
  }
  if (const auto fuel = numberOf(r, kFuelKey)) {
    // Readings of 5000, 5400, 100 and 300 are 5.0, 5.4, 0.1 and 0.3 l and add 0, 0.4, 0 and 0.2,
    // together 0.6 l. A rise between two days goes to the day of the later reading.
    const double litres = *fuel * kFuelLitresPerUnit;
    day.fuelLitres = day.fuelLitres.value_or(0.0);
    // The counter's rise; one that starts again from below counts nothing.
    if (lastFuel_ && litres >= *lastFuel_) *day.fuelLitres += litres - *lastFuel_;
    lastFuel_ = litres;
  }

  const RoutePoint point = routePoint(r);
  // A record that cannot be drawn has still counted for the figures above. NaN fills the place of
  // a missing odometer reading, so that both lists keep the same indices.
  if (point.drawable) addPoint(point, odometer.value_or(std::numeric_limits<double>::quiet_NaN()));
  return {};
}

// Inside a stop, the records between its first and its last belong to no
// trip: once a standing run has lasted long enough to be a stop, a point
// within it gives way to the next, as long as no gap opens where it stood.
// The route is the same, and a parked vehicle's weeks take a few points an
// hour.
void ReportBuilder::addPoint(const RoutePoint& p, double odometerM) {
  const std::size_t n = points_.size();
  const bool continues =
      p.standing && n > 0 && points_[n - 1].standing && elapsedMs(points_[n - 1].ts, p.ts) <= rules_.maxGapMs;
  if (!continues) {
    // Moving points leave the old value standing. That does no harm, since the next standing point
    // starts a new run and sets it before it is read.
    if (p.standing) runStart_ = n;
  } else if (n - 1 > runStart_ && elapsedMs(points_[runStart_].ts, points_[n - 1].ts) >= rules_.minStopMs &&
             elapsedMs(points_[n - 2].ts, p.ts) <= rules_.maxGapMs) {
    // With minStopMs at 180 s, maxGapMs at 300 s and a record every 30 s, the points from 0 to 150
    // s stay. The one at 180 s is replaced again and again until it stands at 450 s; 480 s would
    // lie 330 s after 150 s, so it is appended and 450 s stays.
    points_[n - 1] = p;
    odometerM_[n - 1] = odometerM;
    return;
  }
  points_.push_back(p);
  odometerM_.push_back(odometerM);
}

Report ReportBuilder::finish(const ZoneNamer& zones) && {
  Report report;
  report.range = range_;
  // The trips refer to points_ by index, so points_ and odometerM_ must not change from here on.
  const Route route = splitRoute(std::span<const RoutePoint>(points_), rules_);

  // Adds `what(day, overlapMs, share)` for each day that [a, b] reaches into.
  const auto spread = [this](std::int64_t a, std::int64_t b, const auto& what) {
    if (days_.empty()) return;
    // Two points with the same time still have a distance between them; it goes whole to the day
    // of `a`, with no time added.
    if (b <= a) {
      what(days_[dayOf(a)], 0, 1.0);
      return;
    }
    // A leg of 2 km from 23:58 to 00:02 gives each day 2 minutes and a share of 0.5, so 1 km.
    for (std::size_t d = dayOf(a); d < days_.size() && days_[d].fromMs < b; ++d) {
      const std::int64_t overlap = std::min(b, days_[d].toMs) - std::max(a, days_[d].fromMs);
      if (overlap > 0) what(days_[d], overlap, static_cast<double>(overlap) / static_cast<double>(b - a));
    }
  };

  const auto km = [](double metres) { return std::isfinite(metres) ? std::optional<double>(metres / 1000.0) : std::nullopt; };
  for (const Trip& trip : route.trips) {
    const RoutePoint& first = points_[trip.points.front()];
    const RoutePoint& last = points_[trip.points.back()];
    TripFigures t;
    t.startMs = trip.startMs;
    t.endMs = trip.endMs;
    t.startLat = first.lat;
    t.startLon = first.lon;
    t.endLat = last.lat;
    t.endLon = last.lon;
    if (zones) {
      t.startZone = zones(first.lat, first.lon);
      t.endZone = zones(last.lat, last.lon);
    }
    t.distanceKm = trip.distanceKm;
    t.maxSpeed = trip.maxSpeed;
    t.odometerStartKm = km(odometerM_[trip.points.front()]);
    t.odometerEndKm = km(odometerM_[trip.points.back()]);
    report.trips.push_back(std::move(t));

    // A trip counts only on the day it starts, even when its distance and time reach into the
    // next.
    ++days_[dayOf(trip.startMs)].trips;
    for (std::size_t i = 1; i < trip.points.size(); ++i) {
      const RoutePoint& a = points_[trip.points[i - 1]];
      const RoutePoint& b = points_[trip.points[i]];
      // trip.distanceKm is a single sum, so the day figures need each leg between neighbouring
      // points measured again.
      const double legKm = haversineKm(a.lat, a.lon, b.lat, b.lon);
      spread(a.ts, b.ts, [legKm](DayFigures& day, std::int64_t overlap, double share) {
        day.distanceKm += legKm * share;
        day.drivingMs += overlap;
      });
    }
    for (const std::size_t index : trip.points) {
      const RoutePoint& p = points_[index];
      if (std::isfinite(p.speed)) {
        DayFigures& day = days_[dayOf(p.ts)];
        day.maxSpeed = std::max(day.maxSpeed, p.speed);
      }
    }
  }

  // Ignition on, and the part of it outside the trips (trips come in order
  // and do not overlap, nor do the spells).
  const auto idle = [&spread](std::int64_t a, std::int64_t b) {
    spread(a, b, [](DayFigures& day, std::int64_t overlap, double) { day.idleMs += overlap; });
  };
  // The first trip that may still matter. It never moves back, because later spells begin later.
  std::size_t next = 0;
  for (const auto& [on, off] : ignition_) {
    spread(on, off, [](DayFigures& day, std::int64_t overlap, double) { day.ignitionMs += overlap; });
    while (next < route.trips.size() && route.trips[next].endMs <= on) ++next;
    std::int64_t from = on;
    // `k` runs ahead while `next` stays, as a trip may reach into the following spell too. For a
    // spell from 100 to 500 and trips 150 to 200 and 300 to 600, idle time is 100 to 150 and 200
    // to 300; `from` ends at 600, leaving no rest.
    for (std::size_t k = next; k < route.trips.size() && route.trips[k].startMs < off; ++k) {
      if (route.trips[k].startMs > from) idle(from, route.trips[k].startMs);
      from = std::max(from, route.trips[k].endMs);
    }
    if (from < off) idle(from, off);
  }

  DayFigures& total = report.totals;
  total.fromMs = range_.fromMs;
  total.toMs = range_.toMs;
  // Must run before days_ is moved into the report.
  for (const DayFigures& day : days_) {
    total.distanceKm += day.distanceKm;
    total.drivingMs += day.drivingMs;
    total.idleMs += day.idleMs;
    total.ignitionMs += day.ignitionMs;
    total.trips += day.trips;
    total.records += day.records;
    total.maxSpeed = std::max(total.maxSpeed, day.maxSpeed);
    if (!total.odometerStartKm) total.odometerStartKm = day.odometerStartKm;
    if (day.odometerEndKm) total.odometerEndKm = day.odometerEndKm;
    if (day.fuelLitres) total.fuelLitres = total.fuelLitres.value_or(0.0) + *day.fuelLitres;
  }
  report.days = std::move(days_);
  return report;
}

std::string germanDecimal(double value, int decimals) {
  std::string text = base::fixedDecimals(value, decimals);
  if (!std::isfinite(value)) return text;
  std::string sign;
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  std::string out = sign;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A dot goes wherever a multiple of three digits remains: "1234567" gets one before the 2 and
    // one before the 5. The sign was taken off first so that it does not count as a digit.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += '.';
    out += whole[i];
  }
  if (point != std::string::npos) {
    out += ',';
    out += text.substr(point + 1);
  }
  // "-0,0" reads as a loss where there is none.
  if (out.find_first_of("123456789") == std::string::npos && !sign.empty()) out.erase(0, 1);
  return out;
}

std::string germanKm(double km) { return germanDecimal(km, 1); }

std::string germanDuration(std::int64_t ms) {
  // Rounding comes before the split into hours, so "1 h 60 min" cannot appear: 7,199,000 ms round
  // to 120 minutes, "2 h 00 min". Negative durations show as zero.
  const std::int64_t minutes = std::llround(static_cast<double>(std::max<std::int64_t>(ms, 0)) / 60000.0);
  char text[48];
  std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return text;
}

std::string daysCSV(const Report& report, std::string_view imei) {
  std::string out;
  appendRow(out, {"IMEI", "Datum", "Beginn", "Ende", "Strecke (km)", "Fahrzeit (s)", "Standzeit mit Zündung an (s)",
                  "Betriebsstunden (s)", "Fahrten", "Höchstgeschwindigkeit (km/h)", "Kilometerstand Beginn (km)",
                  "Kilometerstand Ende (km)", "Kraftstoff (l)"});
  for (const DayFigures& day : report.days) {
    // The values must keep the order and number of the header's columns, as nothing else ties them
    // together.
    appendRow(out, {imei, day.date, utcMillisText(day.fromMs), utcMillisText(day.toMs),
                    base::fixedDecimals(day.distanceKm, 3), wholeSeconds(day.drivingMs), wholeSeconds(day.idleMs),
                    wholeSeconds(day.ignitionMs), std::to_string(day.trips), shortest(day.maxSpeed),
                    optionalFixed(day.odometerStartKm, 3), optionalFixed(day.odometerEndKm, 3),
                    optionalFixed(day.fuelLitres, 3)});
  }
  return out;
}

std::string tripsCSV(const Report& report, std::string_view imei) {
  std::string out;
  appendRow(out, {"IMEI", "Beginn", "Ende", "Dauer (s)", "Start Breite", "Start Länge", "Start Zone", "Ziel Breite",
                  "Ziel Länge", "Ziel Zone", "Strecke (km)", "Kilometerstand Beginn (km)", "Kilometerstand Ende (km)",
                  "Kilometerstand Differenz (km)", "Höchstgeschwindigkeit (km/h)"});
  for (const TripFigures& trip : report.trips) {
    std::optional<double> difference;
    // With only one of the two readings the difference stays empty instead of showing a false
    // distance.
    if (trip.odometerStartKm && trip.odometerEndKm) difference = *trip.odometerEndKm - *trip.odometerStartKm;
    appendRow(out, {imei, utcMillisText(trip.startMs), utcMillisText(trip.endMs),
                    wholeSeconds(elapsedMs(trip.startMs, trip.endMs)), shortest(trip.startLat),
                    shortest(trip.startLon), trip.startZone, shortest(trip.endLat), shortest(trip.endLon),
                    trip.endZone, base::fixedDecimals(trip.distanceKm, 3), optionalFixed(trip.odometerStartKm, 3),
                    optionalFixed(trip.odometerEndKm, 3), optionalFixed(difference, 3), shortest(trip.maxSpeed)});
  }
  return out;
}

}  // namespace rovelog::reports
