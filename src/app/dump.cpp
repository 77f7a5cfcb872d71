// The dump command: the newest decoded records on standard output.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "app/dump_format.hpp"
#include "store/store.hpp"
#include "base/options.hpp"

namespace rovelog {
namespace {

constexpr int kExitFailure = 1;
constexpr std::int64_t kDefaultCount = 10;

void writeTo(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// One line on standard error and the end of the process. The store stays as it
// is: SQLite's write-ahead log keeps the file consistent without a close.
[[noreturn]] void failWith(std::string_view line) {
  std::string text(line);
  text += '\n';
  writeTo(stderr, text);
  std::exit(kExitFailure);
}

}  // namespace

void runDump(const Args& args) {
  base::OptionSet options("dump");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config (fuer den DB-Pfad)");
  const std::string& dbOption = options.addString("db", "", "Pfad zur SQLite-Datenbank (ueberschreibt die Config)");
  const std::int64_t& count = options.addInt("n", kDefaultCount, "Anzahl der letzten Datensaetze");
  options.parseOrExit(args);

  std::string dbPath = dbOption;
  if (dbPath.empty()) {
    auto cfg = LoadConfig(configPath);
    if (!cfg) failWith(cfg.error().message);
    dbPath = cfg->Database;
  }

  auto store = OpenStore(dbPath);
  if (!store) failWith("Datenbank konnte nicht geoeffnet werden: " + store.error().message);

  auto rows = (*store)->RecentRecords(count);
  if (!rows) failWith("Abfrage fehlgeschlagen: " + rows.error().message);

  if (rows->empty()) {
    writeTo(stdout, "noch keine Datensaetze gespeichert\n");
  } else {
    tzset();  // device times are shown in the zone that TZ names
    std::string out;
    for (const DumpRow& row : *rows) out += formatDumpRow(row);
    writeTo(stdout, out);
  }
  static_cast<void>((*store)->Close());  // nothing is left to save; a failed close changes no output
}

}  // namespace rovelog
