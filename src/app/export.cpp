// The export command: the stored records of a device and time range as CSV,
// GPX or GeoJSON, on standard output or into a file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/command_support.hpp"
#include "base/file_io.hpp"
#include "base/options.hpp"
#include "store/database_name.hpp"
#include "store/store.hpp"
#include "trips/time_range.hpp"
#include "web/export.hpp"

namespace rovelog {
namespace {

constexpr int kExitUsage = 2;
constexpr unsigned kExportFileMode = 0600;  // the records tell where a vehicle went
const std::string kStdoutName = "Standardausgabe";

// A usage error of the export: the line alone, status 2.
[[noreturn]] void usageLine(std::string_view line) {
  std::fflush(stdout);
  std::string text(line);
  text += '\n';
  writeTo(stderr, text);
  std::exit(kExitUsage);
}

// Where the export goes: standard output, or a file that appears only when complete.
class Destination {
 public:
  explicit Destination(std::optional<base::ReplacingFile> file) : file_(std::move(file)) {}

  bool write(std::string_view piece) {
    auto written = file_ ? file_->write(piece) : base::writeAll(STDOUT_FILENO, piece, kStdoutName);
    if (!written) error_ = std::move(written.error());
    return written.has_value();
  }
  base::Status finish() {
    if (error_) return base::fail(*error_);
    return file_ ? file_->commit() : base::Status{};
  }
  const std::optional<base::Error>& error() const { return error_; }

 private:
  std::optional<base::ReplacingFile> file_;
  std::optional<base::Error> error_;
};

}  // namespace

void runExport(const Args& args) {
  base::OptionSet options("export");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config (fuer den DB-Pfad)");
  const std::string& dbOption = options.addString("db", "", "Pfad zur SQLite-Datenbank (ueberschreibt die Config)");
  const std::string& imei = options.addString("imei", "", "nur dieses Geraet (Standard: alle)");
  const std::string& from = options.addString(
      "from", "", "Beginn: 2026-12-17, 2026-12-17T08:00 oder RFC 3339 (Standard: alles)");
  const std::string& to = options.addString(
      "to", "", "Ende: ein Datum schliesst den ganzen Tag ein (Standard: alles)");
  const std::string& formatName = options.addString("format", "csv", "csv, gpx oder geojson");
  const bool& points = options.addBool("points", "geojson: jeder Datensatz als Punkt statt Fahrten und Halte");
  const std::string& output = options.addString("o", "", "Ausgabedatei (Standard: Standardausgabe)");
  options.parseOrExit(args);
  if (!options.rest().empty()) usageLine("unerwartetes Argument: " + options.rest().front());

  const auto format = exportFormatNamed(formatName, points);
  if (!format) {
    usageLine(points ? "-points gilt nur fuer -format geojson"
                                : "unbekanntes Format \"" + formatName + "\" (erwartet csv, gpx oder geojson)");
  }
  tzset();  // local dates and times are read and written in the zone that TZ names
  const auto range = parseOpenTimeRange(from, to);
  if (!range) usageLine(range.error().message);

  const std::string dbPath = databasePath(configPath, dbOption);
  // Opened for reading only: a missing file is not created, and a running
  // serve goes on writing beside the export.
  struct stat st {};
  if (!isPostgresURI(dbPath) && ::stat(dbPath.c_str(), &st) != 0 && errno == ENOENT)
    failWith("Datenbank \"" + dbPath + "\" nicht gefunden");
  auto session = ReadSession::open(dbPath);
  if (!session) failWith("Datenbank konnte nicht geoeffnet werden: " + session.error().message);

  const RecordScan scan(imei, range->fromMs, range->toMs);
  if (auto checked = checkExport(*session, scan); !checked) {
    if (checked.error().domain == kExportErrorDomain) failWith(checked.error().message);
    failWith("Abfrage fehlgeschlagen: " + checked.error().message);
  }

  std::optional<base::ReplacingFile> file;
  if (!output.empty()) {
    auto created = base::ReplacingFile::create(output, kExportFileMode);
    if (!created) failWith("Ausgabedatei nicht schreibbar: " + created.error().message);
    file.emplace(std::move(*created));
  }
  Destination destination(std::move(file));
  auto written = writeExport(*session, scan, *format,
                             [&destination](std::string_view piece) { return destination.write(piece); });
  if (!written) {
    if (destination.error()) failWith("Ausgabe fehlgeschlagen: " + destination.error()->message);
    failWith("Abfrage fehlgeschlagen: " + written.error().message);
  }
  if (auto done = destination.finish(); !done) failWith("Ausgabe fehlgeschlagen: " + done.error().message);
}

}  // namespace rovelog
