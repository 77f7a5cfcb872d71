// The prune command: raw messages received before a given time deleted with
// their records, IO values and events, once, beside a running serve or
// without one.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "base/options.hpp"
#include "store/database_name.hpp"
#include "store/retention.hpp"
#include "store/store.hpp"
#include "trips/time_range.hpp"

namespace rovelog {

void runPrune(const Args& args) {
  base::OptionSet options("prune");
  const std::string& beforeText = options.addString(
      "before", "", "Nachrichten loeschen, die vor dieser Zeit empfangen wurden\n" + std::string(kTimeFormsHint));
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config (fuer den DB-Pfad)");
  const std::string& dbOption = options.addString("db", "", "Pfad zur SQLite-Datenbank (ueberschreibt die Config)");
  options.parseOrExit(args);
  if (!options.rest().empty()) usageError(options, "unerwartetes Argument: " + options.rest().front());
  if (beforeText.empty()) usageError(options, "-before fehlt: rovelog prune -before ZEIT");

  tzset();  // local dates and times are read in the zone that TZ names
  const auto beforeMs = parseTimePoint(beforeText);
  if (!beforeMs) {
    usageError(options, "ungültige Zeit für -before: \"" + beforeText + "\" " + std::string(kTimeFormsHint));
  }
  const UtcTime before = UtcTime::fromSys(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::milliseconds(*beforeMs)));

  const std::string dbPath = databasePath(configPath, dbOption);
  // Deleting from a database that is not there would only create an empty one.
  struct stat st {};
  if (!isPostgresURI(dbPath) && ::stat(dbPath.c_str(), &st) != 0) failWith("Datenbank nicht gefunden: " + dbPath);

  auto store = OpenStore(dbPath);
  if (!store) failWith("Datenbank konnte nicht geoeffnet werden: " + store.error().message);

  auto totals = pruneBefore(**store, before, PrunePacing::besideService());
  if (!totals) failWith("Löschen fehlgeschlagen: " + totals.error().message);
  auto oldest = (*store)->OldestReceivedAt();
  if (!oldest) failWith("Abfrage fehlgeschlagen: " + oldest.error().message);

  std::string out = std::to_string(totals->messages) + " Nachrichten, " + std::to_string(totals->records) +
                    " Datensätze und " + std::to_string(totals->ioValues) + " IO-Werte gelöscht (empfangen vor " +
                    formatTimestamp(UtcTime{before.seconds, 0}) + ")\n";
  // The events went with their records; the line is there where any did.
  if (totals->events > 0) out += std::to_string(totals->events) + " Ereignisse gelöscht\n";
  out += *oldest ? "älteste verbliebene Nachricht: " + **oldest + "\n" : "keine Nachrichten mehr gespeichert\n";
  writeTo(stdout, out);
  static_cast<void>((*store)->Close());
}

}  // namespace rovelog
