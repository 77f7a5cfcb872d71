// The command command: sends a tracker a command through the running serve
// (its control socket) and prints the answer; -list prints the record of
// commands from the database.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "base/json.hpp"
#include "base/json_write.hpp"
#include "base/number_text.hpp"
#include "base/options.hpp"
#include "base/unique_fd.hpp"
#include "config/config.hpp"
#include "ingest/control_socket.hpp"
#include "store/database_name.hpp"
#include "store/store.hpp"
#include "tracker/command_text.hpp"
#include "tracker/imei.hpp"

namespace rovelog {
namespace {

constexpr std::int64_t kDefaultWaitSeconds = 60;
constexpr std::int64_t kDefaultListCount = 50;
// Beyond the wait: how long the answer of serve may take to arrive.
constexpr int kAnswerSlackSeconds = 30;

std::string localTimeText(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  return base::localDateTimeText(seconds).value_or(std::to_string(seconds));
}

std::string socketPathFor(const std::string& configPath, const std::string& dbOption) {
  const std::string database = databasePath(configPath, dbOption);
  if (!isPostgresURI(database)) return controlSocketPath(database, {});
  auto cfg = LoadConfig(configPath);
  if (!cfg) failWith(cfg.error().message);
  return controlSocketPath(database, cfg->Certs.Dir);
}

// One request to serve, one answer line back.
std::string ask(const std::string& path, const std::string& request, int timeoutSeconds) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) failWith("Pfad des Steuer-Sockets zu lang: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) failWith(std::string("Steuer-Socket: ") + std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED)
      failWith("serve läuft nicht (kein Steuer-Socket unter " + path + ")");
    failWith("Steuer-Socket " + path + " nicht erreichbar: " + std::strerror(errno));
  }
  std::string_view rest = request;
  // serve may refuse the request before reading it (another user, too many
  // at once): it writes its one line and closes, and the rest of the request
  // meets a closed socket. The line says why; it is read before the error.
  std::string sendFailure;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      sendFailure = std::string("Anfrage an serve fehlgeschlagen: ") + std::strerror(errno);
      break;
    }
    if (n <= 0) failWith(std::string("Anfrage an serve fehlgeschlagen: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  while (answer.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) failWith("serve antwortet nicht");
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failWith(sendFailure.empty() ? "serve hat die Verbindung ohne Antwort beendet" : sendFailure);
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  answer.resize(answer.find('\n'));
  return answer;
}

void listCommands(const std::string& configPath, const std::string& dbOption, const std::string& imei,
                  std::int64_t count) {
  const std::string dbPath = databasePath(configPath, dbOption);
  struct stat st{};
  if (!isPostgresURI(dbPath) && ::stat(dbPath.c_str(), &st) != 0) failWith("Datenbank nicht gefunden: " + dbPath);
  auto store = OpenStore(dbPath);
  if (!store) failWith("Datenbank konnte nicht geöffnet werden: " + store.error().message);
  auto commands = (*store)->Commands(imei, count);
  if (!commands) failWith("Abfrage fehlgeschlagen: " + commands.error().message);
  std::string out;
  for (const auto& cmd : *commands) {
    out += std::to_string(cmd.id) + "  " + localTimeText(cmd.createdMs) + "  " + cmd.imei + "  " + cmd.state + "  " +
           cmd.who + "  " + cmd.text;
    if (cmd.answer) out += "  -> " + *cmd.answer;
    out += '\n';
  }
  if (commands->empty()) out = "keine Befehle\n";
  writeTo(stdout, out);
  static_cast<void>((*store)->Close());
}

}  // namespace

void runCommand(const Args& args) {
  base::OptionSet options("command");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config");
  const std::string& dbOption =
      options.addString("db", "", "Datenbank (ueberschreibt die Config); der Steuer-Socket liegt daneben");
  const std::string& imei = options.addString("imei", "", "IMEI des Geräts");
  const std::int64_t& wait = options.addInt("wait", kDefaultWaitSeconds, "Sekunden, die auf die Antwort gewartet wird");
  const bool& list = options.addBool("list", "gespeicherte Befehle mit ihrem Zustand anzeigen");
  const std::int64_t& count =
      options.addInt("n", kDefaultListCount, "mit -list: Anzahl der neuesten Befehle (-1: alle)");
  const std::vector<std::string> operands = operandsOf(options, args);
  tzset();
  if (!imei.empty() && !isIMEI(imei))
    argumentError("keine gültige IMEI: \"" + imei + "\" (15 Ziffern, die letzte die Prüfziffer nach Luhn)");
  if (list) {
    if (!operands.empty()) usageError(options, "unerwartetes Argument: " + operands.front());
    listCommands(configPath, dbOption, imei, count);
    return;
  }
  if (imei.empty()) usageError(options, "IMEI fehlt: rovelog command -imei IMEI \"BEFEHL\"");
  if (operands.empty()) usageError(options, "Befehl fehlt: rovelog command -imei IMEI \"BEFEHL\"");
  if (operands.size() > 1) usageError(options, "unerwartetes Argument: " + operands[1]);
  if (wait < 0 || wait > kMaxControlWaitSeconds)
    usageError(options, "-wait muss zwischen 0 und " + std::to_string(kMaxControlWaitSeconds) + " liegen");
  const std::string& text = operands.front();
  if (auto fault = commandTextFault(text)) argumentError("kein gültiger Befehl: " + *fault);

  std::string request = "{\"imei\":";
  base::json::appendString(request, imei);
  request += ",\"text\":";
  base::json::appendString(request, text);
  request += ",\"wait\":" + std::to_string(wait) + "}\n";
  const std::string line =
      ask(socketPathFor(configPath, dbOption), request, static_cast<int>(wait) + kAnswerSlackSeconds);

  auto doc = base::json::Document::parse(line);
  if (!doc || !doc->root().isObject()) failWith("unverständliche Antwort von serve");
  const auto root = doc->root();
  if (auto error = root.find("error"); error && error->isString()) failWith(error->string());
  const auto state = root.find("state");
  const std::string stateText = state && state->isString() ? state->string() : std::string();
  if (stateText == kCommandAnswered) {
    const auto answer = root.find("answer");
    writeTo(stdout, (answer && answer->isString() ? answer->string() : std::string()) + "\n");
    return;
  }
  if (stateText == kCommandWaiting) failWith("Gerät nicht verbunden, Befehl wartet");
  if (stateText == kCommandExpired) failWith("Befehl abgelaufen");
  failWith("gesendet, noch keine Antwort");
}

}  // namespace rovelog
