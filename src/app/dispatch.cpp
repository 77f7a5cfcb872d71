#include <cstdio>
#include <string>
#include <string_view>

#include "app/commands.hpp"

namespace rovelog {
namespace {

constexpr std::string_view kUsage =
    "rovelog - MQTT-Broker für Teltonika FMC003 mit SQLite-Speicher\n"
    "\n"
    "Befehle:\n"
    "  init-config [pfad]   Beispiel-config.json schreiben\n"
    "  serve                Broker starten (erzeugt fehlende Zertifikate automatisch)\n"
    "  gencerts [config]    Zertifikate erzwungen neu erzeugen\n"
    "  dump                 Letzte gespeicherte Datensätze anzeigen\n"
    "  export               Datensätze als CSV, GPX oder GeoJSON ausgeben\n"
    "  report -imei IMEI    Tagesübersicht oder Fahrtenbuch eines Geräts als CSV\n"
    "  events               Gespeicherte Ereignisse anzeigen (Zündung, Fahrten, Zonen, ...)\n"
    "  prune -before ZEIT   Vor ZEIT empfangene Nachrichten samt Datensätzen löschen\n"
    "  backup ZIEL          Datenbank konsistent kopieren (auch bei laufendem serve)\n"
    "  user                 Zugänge zum Web-Viewer verwalten (add, list, remove, password)\n"
    "  device BEFEHL        Eigene Gerätezertifikate: cert IMEI, revoke IMEI, list\n"
    "  command              Befehl an einen Tracker senden: -imei IMEI \"TEXT\" (-list: die Befehle)\n"
    "\n"
    "Beispiele:\n"
    "  rovelog init-config\n"
    "  rovelog serve -config config.json\n"
    "  rovelog dump -n 20\n";

struct Command {
  std::string_view word;
  void (*run)(const Args&);
};

constexpr Command kCommands[] = {
    {"init-config", runInitConfig},
    {"serve", runServe},
    {"gencerts", runGencerts},
    {"dump", runDump},
    {"export", runExport},
    {"report", runReport},
    {"events", runEvents},
    {"prune", runPrune},
    {"backup", runBackup},
    {"user", runUser},
    {"device", runDevice},
    {"command", runCommand},
};

constexpr int kExitUsage = 2;

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int dispatch(int argc, char** argv) {
  if (argc < 2) {
    writeStderr(kUsage);
    return kExitUsage;
  }
  const std::string_view word = argv[1];
  for (const Command& cmd : kCommands) {
    if (cmd.word != word) continue;
    cmd.run(Args(argv + 2, argv + argc));
    std::fflush(stdout);
    return 0;
  }
  std::string line = "unbekannter Befehl: ";
  line += word;
  line += "\n\n";
  writeStderr(line);
  writeStderr(kUsage);
  return kExitUsage;
}

}  // namespace rovelog
