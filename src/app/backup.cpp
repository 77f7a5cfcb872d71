// The backup command: a consistent copy of the database, also while serve
// keeps writing it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "base/options.hpp"
#include "config/config.hpp"
#include "store/backup.hpp"

namespace rovelog {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void writeTo(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

[[noreturn]] void failWith(std::string_view line) {
  std::string text(line);
  text += '\n';
  writeTo(stderr, text);
  std::exit(kExitFailure);
}

[[noreturn]] void usageError(const base::OptionSet& options, std::string_view line) {
  std::string text(line);
  text += '\n';
  text += options.listing();
  writeTo(stderr, text);
  std::exit(kExitUsage);
}

}  // namespace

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

  std::string dbPath = dbOption;
  if (dbPath.empty()) {
    auto cfg = LoadConfig(configPath);
    if (!cfg) failWith(cfg.error().message);
    dbPath = cfg->Database;
  }

  auto copied = backupDatabase(dbPath, target);
  if (!copied) failWith(copied.error().message);
  writeTo(stdout, "Sicherung geschrieben: " + target + " (" + std::to_string(copied->bytes) + " Bytes)\n");
}

}  // namespace rovelog
