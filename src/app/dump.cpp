// The dump command: the newest decoded records on standard output.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/dump_format.hpp"
#include "store/store.hpp"
#include "base/options.hpp"

namespace rovelog {
namespace {

constexpr std::int64_t kDefaultCount = 10;

}  // namespace

void runDump(const Args& args) {
  base::OptionSet options("dump");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config (fuer den DB-Pfad)");
  const std::string& dbOption = options.addString("db", "", "Pfad zur SQLite-Datenbank (ueberschreibt die Config)");
  const std::int64_t& count = options.addInt("n", kDefaultCount, "Anzahl der letzten Datensaetze");
  options.parseOrExit(args);

  const std::string dbPath = databasePath(configPath, dbOption);

  auto store = OpenStore(dbPath);
  if (!store) failWith("Datenbank konnte nicht geoeffnet werden: " + store.error().message);

  auto rows = (*store)->RecentRecords(count);
  if (!rows) failWith("Abfrage fehlgeschlagen: " + rows.error().message);

  auto names = (*store)->DeviceNames();
  if (!names) failWith("Abfrage fehlgeschlagen: " + names.error().message);

  if (rows->empty()) {
    writeTo(stdout, "noch keine Datensaetze gespeichert\n");
  } else {
    tzset();  // device times are shown in the zone that TZ names
    std::string out;
    for (const DumpRow& row : *rows) {
      const auto named = names->find(row.IMEI);
      out += formatDumpRow(row, named == names->end() ? std::string_view() : std::string_view(named->second));
    }
    writeTo(stdout, out);
  }
  static_cast<void>((*store)->Close());  // nothing is left to save; a failed close changes no output
}

}  // namespace rovelog
