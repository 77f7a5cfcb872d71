// The events command: the stored events, newest first, one line each, with
// the filters of the viewer's events page (device, type, time range).
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <string_view>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/dump_format.hpp"
#include "base/options.hpp"
#include "events/event.hpp"
#include "events/event_text.hpp"
#include "store/database_name.hpp"
#include "store/store.hpp"
#include "trips/time_range.hpp"

namespace rovelog {
namespace {

constexpr std::int64_t kDefaultCount = 50;

std::string knownTypes() {
  std::string list;
  for (const events::EventType type : events::allEventTypes()) {
    if (!list.empty()) list += ", ";
    list += events::eventKey(type);
  }
  return list;
}

// "2024-05-01 12:03:20  356307042441013 (Kran)  Zone verlassen  Zone „Depot“  Datensatz 4": the
// event's time (device time; an offline event's is the server's), the
// device with its name where it has one, the label, the details in words
// where there are any, and the record that caused it where there is one.
std::string lineOf(const StoredEvent& e, const std::map<std::string, std::string>& names) {
  std::string line = deviceTimeText(e.ts) + "  " + e.imei;
  if (const auto named = names.find(e.imei); named != names.end()) line += " (" + named->second + ")";
  const auto type = events::eventTypeOfKey(e.type);
  line += "  ";
  line += type ? events::eventLabel(*type) : std::string_view(e.type);
  if (const std::string words = events::detailsInWords(e.type, e.details); !words.empty()) line += "  " + words;
  if (e.recordID) line += "  Datensatz " + std::to_string(*e.recordID);
  return line + "\n";
}

}  // namespace

void runEvents(const Args& args) {
  base::OptionSet options("events");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config (für den DB-Pfad)");
  const std::string& dbOption =
      options.addString("db", "", "Pfad zur SQLite-Datenbank oder PostgreSQL-URI (überschreibt die Config)");
  const std::string& imei = options.addString("imei", "", "nur dieses Gerät (Standard: alle)");
  const std::string& type = options.addString("type", "", "nur dieser Typ, z. B. geofence_enter (Standard: alle)");
  const std::string& from =
      options.addString("from", "", "Beginn: 2026-12-17, 2026-12-17T08:00 oder RFC 3339 (Standard: alles)");
  const std::string& to = options.addString("to", "", "Ende: ein Datum schließt den ganzen Tag ein (Standard: alles)");
  const std::int64_t& count = options.addInt("n", kDefaultCount, "Anzahl der neuesten Ereignisse (-1: alle)");
  const std::vector<std::string> operands = operandsOf(options, args);
  if (!operands.empty()) usageError(options, "unerwartetes Argument: " + operands.front());
  if (!type.empty() && !events::eventTypeOfKey(type))
    argumentError("unbekannter Ereignistyp: \"" + type + "\" (erwartet " + knownTypes() + ")");
  tzset();  // dates and times are read and shown in the zone that TZ names
  const auto range = parseOpenTimeRange(from, to);
  if (!range) argumentError(range.error().message);

  const std::string dbPath = databasePath(configPath, dbOption);
  // Reading a database that is not there would only create an empty one.
  struct stat st {};
  if (!isPostgresURI(dbPath) && ::stat(dbPath.c_str(), &st) != 0) failWith("Datenbank nicht gefunden: " + dbPath);
  auto store = OpenStore(dbPath);
  if (!store) failWith("Datenbank konnte nicht geöffnet werden: " + store.error().message);

  EventQuery query;
  query.imei = imei;
  query.type = type;
  if (!from.empty()) query.fromMs = range->fromMs;
  if (!to.empty()) query.toMs = range->toMs;
  query.limit = count;
  auto found = (*store)->Events(query);
  if (!found) failWith("Abfrage fehlgeschlagen: " + found.error().message);
  auto names = (*store)->DeviceNames();
  if (!names) failWith("Abfrage fehlgeschlagen: " + names.error().message);

  if (found->empty()) {
    writeTo(stdout, "keine Ereignisse gefunden\n");
  } else {
    std::string out;
    for (const StoredEvent& e : *found) out += lineOf(e, *names);
    writeTo(stdout, out);
  }
  static_cast<void>((*store)->Close());  // it only read; a failed close changes no output
}

}  // namespace rovelog
