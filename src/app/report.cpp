// The report command: a device's daily summaries or its trip log as CSV,
// the same as the viewer's downloads, on standard output or into a file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "base/file_io.hpp"
#include "base/options.hpp"
#include "config/config.hpp"
#include "events/geofence.hpp"
#include "reports/report.hpp"
#include "store/database_name.hpp"
#include "store/store.hpp"
#include "web/map_data.hpp"
#include "web/reports_page.hpp"

namespace rovelog {
namespace {

constexpr unsigned kReportFileMode = 0600;  // the trips tell where a vehicle went
const std::string kStdoutName = "Standardausgabe";

// The zones of the configuration's zone file, to name the trips' ends; none
// where the configuration file is missing (a database given with -db) or
// names no zone file.
std::optional<events::Zones> configuredZones(const std::string& configPath) {
  struct stat st {};
  // A failed look-up of whatever kind means no zones, while a file that is there but does not load
  // ends the command below.
  if (::stat(configPath.c_str(), &st) != 0) return std::nullopt;
  auto cfg = LoadConfig(configPath);
  if (!cfg) failWith(cfg.error().message);
  if (cfg->Events.Geofences.empty()) return std::nullopt;
  auto zones = events::loadZoneFile(cfg->Events.Geofences);
  if (!zones) failWith("Zonen konnten nicht geladen werden: " + zones.error().message);
  return std::move(*zones);
}

}  // namespace

// Settles the arguments first, then the zones, then the database, so a mistyped option is reported
// before a file is opened. The CSV text is complete in memory before output starts.
void runReport(const Args& args) {
  base::OptionSet options("report");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config (DB-Pfad, Zonendatei)");
  const std::string& dbOption = options.addString("db", "", "Pfad zur SQLite-Datenbank (ueberschreibt die Config)");
  const std::string& imei = options.addString("imei", "", "das Geraet (Pflicht)");
  const std::string& from = options.addString("from", "", "Beginn: 2026-12-17, 2026-12-17T08:00 oder RFC 3339 (Standard: 6 Tage vor dem Ende)");
  const std::string& to = options.addString("to", "", "Ende: ein Datum schliesst den ganzen Tag ein (Standard: heute)");
  const std::string& kindName = options.addString("kind", "tage", "tage (ein Tag je Zeile) oder fahrten (eine Fahrt je Zeile)");
  const std::string& output = options.addString("o", "", "Ausgabedatei (Standard: Standardausgabe)");
  // The references above are bound to the option values before parsing; they hold what the user
  // gave only from here on.
  options.parseOrExit(args);
  if (!options.rest().empty()) argumentError("unerwartetes Argument: " + options.rest().front());
  if (imei.empty()) argumentError("-imei fehlt: der Bericht gilt einem Gerät");
  const auto kind = reportKindNamed(kindName);
  if (!kind) argumentError("unbekannte Art \"" + kindName + "\" (erwartet tage oder fahrten)");
  // Has to come before the range is parsed, because a bare date is turned into local day bounds
  // there.
  tzset();  // days are local days in the zone that TZ names
  auto range = parseReportRange(from, to, nowMillis());
  if (!range) argumentError(range.error().message);

  const std::string dbPath = databasePath(configPath, dbOption);
  // Loaded for both kinds of report, and kept in this scope because readReport gets a pointer into
  // it.
  const std::optional<events::Zones> zones = configuredZones(configPath);

  struct stat st {};
  // A PostgreSQL URI is no file path and skips the look-up. Only ENOENT is answered here; with
  // other errors, such as a directory that may not be searched, opening the database gives the
  // message. errno is read straight after stat, before another call can change it.
  if (!isPostgresURI(dbPath) && ::stat(dbPath.c_str(), &st) != 0 && errno == ENOENT)
    failWith("Datenbank \"" + dbPath + "\" nicht gefunden");
  auto session = ReadSession::open(dbPath);
  if (!session) failWith("Datenbank konnte nicht geoeffnet werden: " + session.error().message);
  // Two levels: the outer result tells whether the query worked, the inner bool whether the device
  // has records. An IMEI with a typing error thus ends in a message and not in an empty report.
  auto known = session->knowsDevice(imei);
  if (!known) failWith("Abfrage fehlgeschlagen: " + known.error().message);
  if (!*known) failWith("Gerät " + imei + " unbekannt (keine Datensätze gespeichert)");
  // A null pointer stands for no configured zones.
  auto report = readReport(*session, imei, *range, zones ? &*zones : nullptr);
  if (!report) {
    // Errors of the report's own domain carry a message that stands alone; the rest get the prefix
    // of a failed query.
    if (report.error().domain == reports::kReportErrorDomain) failWith(report.error().message);
    failWith("Abfrage fehlgeschlagen: " + report.error().message);
  }
  const std::string text = reportCSV(*report, *kind, imei);
  // Without -o the text goes straight to the descriptor, and the return keeps the file branch
  // below from running with an empty path.
  if (output.empty()) {
    if (auto written = base::writeAll(STDOUT_FILENO, text, kStdoutName); !written)
      failWith("Ausgabe fehlgeschlagen: " + written.error().message);
    return;
  }
  auto file = base::ReplacingFile::create(output, kReportFileMode);
  if (!file) failWith("Ausgabedatei nicht schreibbar: " + file.error().message);
  if (auto written = file->write(text); !written) failWith("Ausgabe fehlgeschlagen: " + written.error().message);
  // The written text takes its place under the output name only with this commit, so its failure
  // counts as a failed output too.
  if (auto done = file->commit(); !done) failWith("Ausgabe fehlgeschlagen: " + done.error().message);
}

}  // namespace rovelog
