// The backup command: a consistent copy of the database, also while serve
// keeps writing it.
#include <string>
#include <string_view>
#include <vector>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "base/options.hpp"
#include "store/sqlite/backup.hpp"
#include "store/database_name.hpp"

namespace rovelog {

void runBackup(const Args& args) {
  base::OptionSet options("backup");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config (fuer den DB-Pfad)");
  const std::string& dbOption = options.addString("db", "", "Pfad zur SQLite-Datenbank (ueberschreibt die Config)");
  options.parseOrExit(args);
  // The target may stand before or after the options.
  if (options.rest().empty()) usageError(options, "Ziel fehlt: rovelog backup ZIEL");
  const std::string target = options.rest().front();
  options.parseOrExit(std::vector<std::string>(options.rest().begin() + 1, options.rest().end()));
  if (!options.rest().empty()) usageError(options, "unerwartetes Argument: " + options.rest().front());
  if (target.empty()) usageError(options, "Ziel fehlt: rovelog backup ZIEL");

  const std::string dbPath = databasePath(configPath, dbOption);
  if (isPostgresURI(dbPath))
    failWith("Sicherung einer PostgreSQL-Datenbank: dafür ist pg_dump das Werkzeug (z. B. pg_dump -Fc -f ZIEL " +
             databaseForLog(dbPath) + ")");

  auto copied = backupDatabase(dbPath, target);
  if (!copied) failWith(copied.error().message);
  writeTo(stdout, "Sicherung geschrieben: " + target + " (" + std::to_string(copied->bytes) + " Bytes)\n");
}

}  // namespace rovelog
