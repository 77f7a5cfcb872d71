/*
 * Answers the report page and its CSV downloads for one device and a range of time. Both handlers
 * turn the query into a TimeRange with parseReportRange, open a read session and let readReport
 * stream the records into a report builder. The page then maps the figures to template data, while
 * the download writes them as CSV under a name made from device and range. Range ends are
 * exclusive, so the last day is taken from one millisecond before the end. Errors in the report
 * domain answer 400 with their own text, and other read errors go through httpError.
 */
#include "web/reports_page.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

#include "base/number_text.hpp"
#include "web/html_template.hpp"
#include "web/map_data.hpp"
#include "web/map_page.hpp"
#include "web/message_list_page.hpp"
#include "web/web_url.hpp"
#include "web/web_view.hpp"

namespace rovelog {

extern const std::string_view kReportsHTML;
extern const std::string_view kReportsScript;

namespace {

namespace mustache = kainjow::mustache;

HTMLTemplate gTemplate("berichte.html", kReportsHTML);

// The page builds its download links from these paths and reportDownloadKind matches requests
// against them, so link and route stay in step.
constexpr std::string_view kDaysPath = "/export/tage.csv";
constexpr std::string_view kTripsPath = "/export/fahrten.csv";
constexpr std::int64_t kDaysBeforeEnd = 6;  // the default range: seven days
// Counts today, unlike kDaysBeforeEnd, which is why the shortcut subtracts one.
constexpr std::int64_t kLongRangeDays = 30;
// Indexed by tm_wday, where 0 is Sunday; the order must not change.
constexpr std::string_view kWeekdays[] = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};

std::string reportsURL(std::string_view path, std::string_view imei, std::string_view from, std::string_view to) {
  return queryURL(path, {{"imei", imei}, {"from", from}, {"to", to}});
}

// The local date of a Unix millisecond as "YYYY-MM-DD".
std::string localDateOf(std::int64_t ms) { return localDate(base::floorDiv(ms, 1000), 0); }

// A missing value shows a dash, whereas a real 0 is shown as a figure with its unit.
std::string orDash(const std::optional<double>& km, std::string_view unit) {
  if (!km) return "–";
  return reports::germanKm(*km) + " " + std::string(unit);
}

// Where a trip begins or ends: the zone's name, else the position.
void setPlace(mustache::data& row, std::string_view key, const std::string& zone, double lat, double lon) {
  // Writes two keys: with "Start" the text goes to "Start" and the flag to "StartZone", which
  // tells the template whether the text is a zone name or a position.
  row.set(std::string(key), zone.empty() ? positionText(lat, lon) : zone);
  row.set(std::string(key) + "Zone", mustache::data(!zone.empty()));
}

// Fills one table row and serves both the single days and the totals, so the template finds the
// same keys in either.
mustache::data dayData(const reports::DayFigures& day) {
  mustache::data row;
  const auto t = static_cast<std::time_t>(base::floorDiv(day.fromMs, 1000));
  std::tm tm{};
  localtime_r(&t, &tm);
  char label[16];
  // tm_mon counts from 0, hence the + 1: 5 March has tm_mon 2 and gives "05.03.". That is six
  // characters and the terminator, well within the buffer.
  std::snprintf(label, sizeof label, "%02d.%02d.", tm.tm_mday, tm.tm_mon + 1);
  row.set("Date", day.date);
  row.set("Label", std::string(label));
  row.set("Weekday", std::string(kWeekdays[tm.tm_wday % 7]));
  row.set("KmValue", base::fixedDecimals(day.distanceKm, 3));
  row.set("Km", reports::germanKm(day.distanceKm) + " km");
  row.set("Driving", reports::germanDuration(day.drivingMs));
  row.set("Idle", reports::germanDuration(day.idleMs));
  row.set("Ignition", reports::germanDuration(day.ignitionMs));
  row.set("Trips", std::to_string(day.trips));
  row.set("MaxSpeed", speedText(day.maxSpeed));
  row.set("OdoStart", orDash(day.odometerStartKm, "km"));
  row.set("OdoEnd", orDash(day.odometerEndKm, "km"));
  row.set("Fuel", day.fuelLitres ? reports::germanDecimal(*day.fuelLitres, 1) + " l" : std::string("–"));
  // Judged by records, not by distance: a day on which the vehicle only stood still but sent
  // records is not empty.
  row.set("Empty", mustache::data(day.records == 0));
  return row;
}

}  // namespace

void prepareReportsTemplate() { gTemplate.get(); }

// Fills in what the query leaves out before the normal parsing. An empty end becomes today, and an
// empty start is then derived from the end, so the end has to be settled first. The result has
// passed both parseTimeRange and the report's own range check.
base::Result<TimeRange> parseReportRange(std::string_view from, std::string_view to, std::int64_t nowMs) {
  std::string end(to);
  if (end.empty()) end = localDate(base::floorDiv(nowMs, 1000), 0);
  std::string start(from);
  if (start.empty()) {
    const auto endMs = parseRangeEnd(end);
    if (!endMs) return base::fail("ungültiges Ende \"" + end + "\" " + std::string(kTimeFormsHint));
    // Steps back one millisecond to land on the last day covered, then six days more. If the end
    // is the midnight that opens 11 March, this gives 10 March and then 4 March, so the range
    // covers seven days.
    start = localDate(base::floorDiv(*endMs - 1, 1000), -static_cast<int>(kDaysBeforeEnd));
  }
  auto range = parseTimeRange(start, end, nowMs);
  if (!range) return range;
  if (auto checked = reports::checkReportRange(*range); !checked) return base::fail(std::move(checked.error()));
  return range;
}

// Feeds the records to the builder one at a time as the scan delivers them, without collecting
// them first. The session is used only during the scan; the zones are needed until finish returns.
base::Result<reports::Report> readReport(ReadSession& session, const std::string& imei, const TimeRange& range,
                                         const events::Zones* zones) {
  auto builder = reports::ReportBuilder::start(range);
  if (!builder) return base::fail(std::move(builder.error()));
  RecordScan scan(imei, range.fromMs, range.toMs, RecordScan::IO::Keys);
  // Asks only for the IO values behind the ignition, odometer and fuel figures. A figure that
  // needs another value needs its key added here.
  scan.ioKeys = {std::string(reports::kIgnitionKey), std::string(reports::kOdometerKey),
                 std::string(reports::kFuelKey)};
  // Starts out as success, so a range without records passes the check below. The callback stores
  // the builder's error here because it can itself only return whether to go on.
  base::Status added;
  auto read = session.scanRecords(scan, [&](const ScannedRecord& row) {
    added = builder->add(row.record);
    return added.has_value();
  });
  // Checked before the scan's own result, so that a record the builder refuses is reported with
  // the builder's reason, whatever the stopped scan returns.
  if (!added) return base::fail(std::move(added.error()));
  if (!read) return base::fail(std::move(read.error()));
  reports::ZoneNamer namer;
  // Without zones the namer stays an empty function and is handed to finish like that.
  if (zones && !zones->empty()) {
    namer = [zones](double lat, double lon) {
      const auto inside = zones->zonesAt(lat, lon);
      // Where zones overlap, the first one zonesAt lists gives the place its name; outside all
      // zones the name is empty and setPlace shows the position.
      return inside.empty() ? std::string() : zones->name(inside.front());
    };
  }
  // finish is called on an rvalue, so the builder must not be used after this line.
  return std::move(*builder).finish(namer);
}

std::optional<ReportKind> reportKindNamed(std::string_view name) {
  if (name == "tage") return ReportKind::Days;
  if (name == "fahrten") return ReportKind::Trips;
  return std::nullopt;
}

std::string reportCSV(const reports::Report& report, ReportKind kind, std::string_view imei) {
  return kind == ReportKind::Days ? reports::daysCSV(report, imei) : reports::tripsCSV(report, imei);
}

// Keeps only ASCII letters, digits, "-" and "_" of the device, because the name is placed between
// quotes in a response header and the IMEI comes from the query. Device 123 with the days from 4
// March up to the midnight after 10 March 2024 gives "rovelog-123-tage-2024-03-04-2024-03-10.csv".
std::string reportFileName(std::string_view imei, const TimeRange& range, ReportKind kind) {
  std::string device;
  for (const char c : imei)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_') device += c;
  return "rovelog-" + device + (kind == ReportKind::Days ? "-tage-" : "-fahrten-") + localDateOf(range.fromMs) + "-" +
         localDateOf(range.toMs > range.fromMs ? range.toMs - 1 : range.toMs) + ".csv";
}

std::optional<ReportKind> reportDownloadKind(std::string_view path) {
  if (path == kDaysPath) return ReportKind::Days;
  if (path == kTripsPath) return ReportKind::Trips;
  return std::nullopt;
}

// Checks the range before it touches the store, so a mistyped date costs no read. Without a device
// the page still appears with its form and shortcuts, but no report is computed.
void handleReportsPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                       const WebSettings& settings) {
  const QueryValues values(req.query);
  const std::string imei = values.get("imei");
  // The typed texts are kept beside the parsed range because the map and download links pass them
  // on.
  const std::string from = values.get("from");
  const std::string to = values.get("to");
  const std::int64_t now = nowMillis();
  auto range = parseReportRange(from, to, now);
  if (!range) {
    plainTextError(res, 400, range.error().message);
    return;
  }
  const auto choices = readDeviceChoices(res, store, log);
  // Nothing is answered here, so readDeviceChoices has to have filled the response when it returns
  // nothing.
  if (!choices) return;
  const auto& names = choices->names;

  mustache::data d;
  d.set("Viewer", req.viewer.empty() ? mustache::data(false) : mustache::data(req.viewer));
  d.set("ListURL", pageURL(0, kDefaultLimit, imei, 0));
  d.set("MapURL", mapURL(imei, from, to));
  d.set("HasIMEI", mustache::data(!imei.empty()));
  d.set("IMEI", imei);
  const auto named = names.find(imei);
  d.set("Name", named == names.end() ? mustache::data(false) : mustache::data(named->second));
  mustache::data devices(mustache::data::type::list);
  bool listed = false;
  for (const std::string& device : choices->imeis) {
    mustache::data option;
    option.set("Value", device);
    option.set("Label", deviceLabel(device, names));
    option.set("Selected", mustache::data(device == imei));
    listed = listed || device == imei;
    devices.push_back(option);
  }
  if (!imei.empty() && !listed) {  // an unknown device stays chosen: its report is empty
    mustache::data option;
    option.set("Value", imei);
    option.set("Label", deviceLabel(imei, names));
    option.set("Selected", mustache::data(true));
    devices.push_back(option);
  }
  d.set("Devices", devices);
  const std::string fromDate = localDateOf(range->fromMs);
  // Takes the day before an exclusive midnight end. An empty range skips the step back, or its
  // last date could fall before its first.
  const std::string toDate = localDateOf(range->toMs > range->fromMs ? range->toMs - 1 : range->toMs);
  d.set("From", fromDate);
  d.set("To", toDate);
  mustache::data shortcuts(mustache::data::type::list);
  const std::string today = localDate(now / 1000, 0);
  // The numbers are days before today: 6 and 29, which with today make 7 and 30.
  for (const auto& [label, days] : {std::pair{"7 Tage", kDaysBeforeEnd}, std::pair{"30 Tage", kLongRangeDays - 1}}) {
    const std::string start = localDate(now / 1000, -static_cast<int>(days));
    mustache::data link;
    link.set("Label", std::string(label));
    link.set("URL", reportsURL("/berichte", imei, start, today));
    link.set("Current", fromDate == start && toDate == today ? "true" : "false");
    shortcuts.push_back(link);
  }
  d.set("Shortcuts", shortcuts);

  // The keys set in this block exist only with a device chosen; the template has to do without
  // them otherwise.
  if (!imei.empty()) {
    // The downloads cover the range as typed (a time of day stays), else the page's days.
    const std::string& csvFrom = from.empty() ? fromDate : from;
    const std::string& csvTo = to.empty() ? toDate : to;
    d.set("DaysCSV", reportsURL(kDaysPath, imei, csvFrom, csvTo));
    d.set("TripsCSV", reportsURL(kTripsPath, imei, csvFrom, csvTo));
    auto session = store.OpenReadSession();
    if (!session) {
      httpError(res, log, "Datensätze nicht lesbar", session.error());
      return;
    }
    // The shared pointer keeps the zones alive while readReport works with the raw pointer. With
    // no zones source configured it is null, which readReport accepts.
    const std::shared_ptr<const events::Zones> zones = settings.zones ? settings.zones() : nullptr;
    auto report = readReport(*session, imei, *range, zones.get());
    if (!report) {
      // The report's own rules, such as its range check, concern what the user asked for and
      // answer 400 with their text; anything else is treated as a storage error and logged.
      if (report.error().domain == reports::kReportErrorDomain) {
        plainTextError(res, 400, report.error().message);
      } else {
        httpError(res, log, "Datensätze nicht lesbar", report.error());
      }
      return;
    }
    mustache::data days(mustache::data::type::list);
    for (const reports::DayFigures& day : report->days) days.push_back(dayData(day));
    d.set("Days", days);
    mustache::data totals = dayData(report->totals);
    d.set("Total", totals);
    d.set("Records", reports::germanDecimal(static_cast<double>(report->totals.records), 0));
    d.set("TripCount", std::to_string(report->trips.size()));
    d.set("HasTrips", mustache::data(!report->trips.empty()));
    mustache::data trips(mustache::data::type::list);
    // Limits only the rows of the table. TripCount above gives the number of all trips, and
    // TripsCut is set only when there are more than the limit, not when it is reached exactly.
    for (std::size_t i = 0; i < report->trips.size() && i < kMaxTripRowsShown; ++i) {
      const reports::TripFigures& trip = report->trips[i];
      mustache::data row;
      row.set("Begin", formatDeviceTime(trip.startMs));
      row.set("End", formatDeviceTime(trip.endMs));
      row.set("Duration", reports::germanDuration(elapsedMs(trip.startMs, trip.endMs)));
      setPlace(row, "Start", trip.startZone, trip.startLat, trip.startLon);
      setPlace(row, "Goal", trip.endZone, trip.endLat, trip.endLon);
      row.set("Km", reports::germanKm(trip.distanceKm) + " km");
      row.set("OdoStart", orDash(trip.odometerStartKm, "km"));
      row.set("OdoEnd", orDash(trip.odometerEndKm, "km"));
      std::optional<double> difference;
      // Needs both readings; if one is missing the difference stays empty and shows as a dash
      // instead of a false distance.
      if (trip.odometerStartKm && trip.odometerEndKm) difference = *trip.odometerEndKm - *trip.odometerStartKm;
      row.set("OdoDiff", orDash(difference, "km"));
      row.set("MaxSpeed", speedText(trip.maxSpeed));
      // The map range runs one minute past the end, so the trip's last records lie inside it even
      // if the text form stops at whole minutes.
      row.set("MapURL", mapURL(imei, localInputValue(trip.startMs), localInputValue(trip.endMs + 60'000)));
      trips.push_back(row);
    }
    d.set("TripRows", trips);
    d.set("TripsCut", mustache::data(report->trips.size() > kMaxTripRowsShown));
    d.set("TripsShown", std::to_string(kMaxTripRowsShown));
  }
  answerPage(res, gTemplate, d, log, "Berichte-Template", mapPolicy(""));
}

// Unlike the page, which shows an empty report for an unknown device, the download demands a
// device and answers 404 if the store has no records of it. The cheap checks of the query come
// before the session is opened.
void handleReportDownload(HTTPResponse& res, const HTTPRequest& req, ReportKind kind, Store& store, base::Logger& log,
                          const WebSettings& settings) {
  const QueryValues values(req.query);
  const std::string imei = values.get("imei");
  if (imei.empty()) {
    plainTextError(res, 400, "imei fehlt");
    return;
  }
  auto range = parseReportRange(values.get("from"), values.get("to"), nowMillis());
  if (!range) {
    plainTextError(res, 400, range.error().message);
    return;
  }
  auto session = store.OpenReadSession();
  if (!session) {
    httpError(res, log, "Datensätze nicht lesbar", session.error());
    return;
  }
  auto known = session->knowsDevice(imei);
  if (!known) {
    httpError(res, log, "Datensätze nicht lesbar", known.error());
    return;
  }
  if (!*known) {
    plainTextError(res, 404, "Gerät " + imei + " unbekannt (keine Datensätze gespeichert)");
    return;
  }
  const std::shared_ptr<const events::Zones> zones = settings.zones ? settings.zones() : nullptr;
  auto report = readReport(*session, imei, *range, zones.get());
  if (!report) {
    if (report.error().domain == reports::kReportErrorDomain) {
      plainTextError(res, 400, report.error().message);
    } else {
      httpError(res, log, "Datensätze nicht lesbar", report.error());
    }
    return;
  }
  // Set only once the report is complete, so the error answers above never carry the CSV type or
  // the attachment name.
  res.status = 200;
  res.set("Content-Type", "text/csv; charset=utf-8; header=present");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Disposition", "attachment; filename=\"" + reportFileName(imei, *range, kind) + "\"");
  res.body = reportCSV(*report, kind, imei);
}

bool serveReportsAsset(HTTPResponse& res, std::string_view file) {
  // For any other name the response stays untouched, and false tells the caller that nothing was
  // served.
  if (file != "berichte.js") return false;
  res.status = 200;
  res.set("Content-Type", "text/javascript; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Cache-Control", "public, max-age=86400");
  res.body.assign(kReportsScript);
  return true;
}

}  // namespace rovelog
