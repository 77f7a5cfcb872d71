#pragma once

// The reports at "/berichte?imei=…&from=…&to=…": one device's days (distance,
// driving, idle and ignition time, trips, top speed, odometer, fuel) with a
// bar chart of the distance per day, and its trip log (Fahrtenbuch); the same
// figures as CSV at "/export/tage.csv" and "/export/fahrten.csv". The reading
// of the records is shared with the report command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "events/geofence.hpp"
#include "reports/report.hpp"
#include "store/store.hpp"
#include "trips/time_range.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// The template is parsed at the start of the program.
void prepareReportsTemplate();

// How many trips the page lists at most (the CSV has them all).
inline constexpr std::size_t kMaxTripRowsShown = 2'000;

// A report's range as typed: `from` and `to` as the map reads them; without
// `to` the range ends with today, without `from` it begins six days before
// the day of its end (seven days in all). A text that does not read, or a
// range longer than reports::kMaxReportDays days, fails with one German line.
base::Result<TimeRange> parseReportRange(std::string_view from, std::string_view to, std::int64_t nowMs);

// The report of `imei` over `range`, read in the session's one snapshot, the
// trips' ends named by the first zone of `zones` (may be null) that holds
// them.
base::Result<reports::Report> readReport(ReadSession& session, const std::string& imei, const TimeRange& range,
                                         const events::Zones* zones);

enum class ReportKind { Days, Trips };
// "tage" or "fahrten".
std::optional<ReportKind> reportKindNamed(std::string_view name);
// The CSV of a report.
std::string reportCSV(const reports::Report& report, ReportKind kind, std::string_view imei);
// "rovelog-<imei>-tage-<from>-<to>.csv", the dates the local days of the range.
std::string reportFileName(std::string_view imei, const TimeRange& range, ReportKind kind);

// The download a path names ("/export/tage.csv", "/export/fahrten.csv").
std::optional<ReportKind> reportDownloadKind(std::string_view path);

// GET/HEAD /berichte: 400 with one line for a range that does not read or is
// too long; without `imei` the device choice alone.
void handleReportsPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                       const WebSettings& settings);
// GET/HEAD of a report's CSV: 400 without `imei` or for a bad range, 404 for
// an unknown device.
void handleReportDownload(HTTPResponse& res, const HTTPRequest& req, ReportKind kind, Store& store, base::Logger& log,
                          const WebSettings& settings);
// GET /berichte/berichte.js: the page's chart script.
bool serveReportsAsset(HTTPResponse& res, std::string_view file);

}  // namespace rovelog
