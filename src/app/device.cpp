// The device commands: a certificate of its own for each tracker, issued,
// revoked and listed with the state of each device; names for devices.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "base/file_io.hpp"
#include "base/number_text.hpp"
#include "base/options.hpp"
#include "config/config.hpp"
#include "pki/cert_set.hpp"
#include "pki/device_cert.hpp"
#include "pki/issuing_ca.hpp"
#include "pki/revocation_list.hpp"
#include "store/database_name.hpp"
#include "store/store.hpp"
#include "tracker/device_name.hpp"
#include "tracker/imei.hpp"

namespace rovelog {
namespace {

constexpr std::string_view kDeviceUsage =
    "Aufruf: rovelog device cert [-force] [-config config.json] IMEI\n"
    "        rovelog device revoke [-config config.json] IMEI\n"
    "        rovelog device list [-config config.json] [-db rovelog.db]\n"
    "        rovelog device name [-config config.json] [-db rovelog.db] IMEI NAME\n"
    "        rovelog device name -clear [-config config.json] [-db rovelog.db] IMEI\n";

constexpr unsigned kRevocationListMode = 0600;  // as the files of the set

Config loadConfigOrFail(const std::string& path) {
  auto cfg = LoadConfig(path);
  if (!cfg) failWith(cfg.error().message);
  return std::move(*cfg);
}

void checkIMEI(const std::string& imei) {
  if (!isIMEI(imei))
    argumentError("keine gültige IMEI: \"" + imei + "\" (15 Ziffern, die letzte die Prüfziffer nach Luhn)");
}

// The one IMEI argument, before or after the options (as backup reads its target).
std::string imeiArgument(base::OptionSet& options, const Args& args, std::string_view command) {
  options.parseOrExit(args);
  if (options.rest().empty()) usageError(options, "IMEI fehlt: rovelog device " + std::string(command) + " IMEI");
  const std::string imei = options.rest().front();
  options.parseOrExit(std::vector<std::string>(options.rest().begin() + 1, options.rest().end()));
  if (!options.rest().empty()) usageError(options, "unerwartetes Argument: " + options.rest().front());
  checkIMEI(imei);
  return imei;
}

std::string localTimeText(std::chrono::sys_seconds t) {
  const std::int64_t seconds = t.time_since_epoch().count();
  return base::localDateTimeText(seconds).value_or(std::to_string(seconds));
}

// The CA certificates a revocation list of the set may come from.
std::vector<X509Ptr> setCAs(const certFiles& files) {
  auto pem = base::readFile(files.CACert, kMaxCertFileBytes);
  if (!pem) failWith("CA-Datei konnte nicht gelesen werden: " + pem.error().message);
  return certsFromPEM(*pem);
}

std::optional<std::shared_ptr<const RevocationList>> readListOrFail(const std::string& path,
                                                                    const std::vector<X509Ptr>& cas) {
  auto list = readRevocationList(path, cas);
  if (!list) failWith("Sperrliste fehlerhaft: " + list.error().message);
  return std::move(*list);
}

void runDeviceCert(const Args& args) {
  base::OptionSet options("device cert");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config");
  const bool& force = options.addBool("force", "ein vorhandenes Zertifikat des Geräts durch ein neues ersetzen");
  const std::string imei = imeiArgument(options, args, "cert");
  const Config cfg = loadConfigOrFail(configPath);

  auto issued = issueDeviceCert(certPaths(cfg.Certs.Dir), imei, cfg.Certs.LifetimeYears, force,
                                std::chrono::system_clock::now());
  if (!issued) failWith(issued.error().message);
  tzset();  // the validity end is shown in the zone that TZ names
  writeTo(stdout, "Gerätezertifikat für " + imei + " ausgestellt: " + issued->paths.cert + " und " +
                      issued->paths.key + ", gültig bis " + localTimeText(issued->info.notAfter) + "\n");
}

void runDeviceRevoke(const Args& args) {
  base::OptionSet options("device revoke");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config");
  const std::string imei = imeiArgument(options, args, "revoke");
  const Config cfg = loadConfigOrFail(configPath);
  const certFiles files = certPaths(cfg.Certs.Dir);

  const DeviceCertPaths paths = deviceCertPaths(cfg.Certs.Dir, imei);
  auto device = readDeviceCert(paths.cert);
  if (!device) {
    if (device.error().is("errno", ENOENT))
      failWith("für " + imei + " ist kein eigenes Zertifikat ausgestellt (" + paths.cert + " fehlt)");
    failWith(device.error().message);
  }
  auto ca = loadIssuingCA(files);
  if (!ca) failWith(ca.error().message);
  std::vector<X509Ptr> cas;
  if (X509_up_ref(ca->cert.get()) == 1) cas.emplace_back(ca->cert.get());

  const std::string listPath = revocationListPath(cfg.Certs.Dir);
  const auto previous = readListOrFail(listPath, cas);
  if (previous && (*previous)->revoked(device->serial)) {
    writeTo(stdout, "Zertifikat von " + imei + " (Seriennummer " + device->serial +
                        ") ist bereits widerrufen; " + listPath + " bleibt unverändert\n");
    return;
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto pem = buildRevocationList(*ca, previous ? previous->get() : nullptr, device->serial, now);
  if (!pem) failWith(pem.error().message);
  auto file = base::ReplacingFile::create(listPath, kRevocationListMode);
  if (!file) failWith("Sperrliste nicht schreibbar: " + file.error().message);
  if (auto written = file->write(*pem); !written) failWith("Sperrliste nicht schreibbar: " + written.error().message);
  if (auto done = file->commit(); !done) failWith("Sperrliste nicht schreibbar: " + done.error().message);

  const std::size_t entries = (previous ? (*previous)->serials().size() : 0) + 1;
  const std::int64_t number = (previous ? (*previous)->number() : 0) + 1;
  writeTo(stdout, "Zertifikat von " + imei + " widerrufen (Seriennummer " + device->serial + "): " + listPath +
                      " Nr. " + std::to_string(number) + " mit " + std::to_string(entries) +
                      (entries == 1 ? " Eintrag" : " Einträgen") +
                      ", ein laufendes serve übernimmt sie binnen 10 s\n");
}

// The certificate's part of a device's line.
std::string certificateState(const certFiles& files, const std::string& imei, const RevocationList* list,
                             std::chrono::sys_seconds now) {
  const DeviceCertPaths paths = deviceCertPaths(files.Dir, imei);
  auto device = readDeviceCert(paths.cert);
  if (!device) {
    if (device.error().is("errno", ENOENT)) return "kein eigenes Zertifikat";
    return "Zertifikat nicht lesbar";
  }
  if (list && list->revoked(device->serial)) return "widerrufen";
  if (device->notAfter < now) return "abgelaufen seit " + localTimeText(device->notAfter);
  return "gültig bis " + localTimeText(device->notAfter);
}

// Width in characters (code points) of UTF-8 text.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The messages' part of a device's line.
std::string messagesState(Store& store, const std::string& imei) {
  auto count = store.CountMessages(imei);
  if (!count) failWith("Abfrage fehlgeschlagen: " + count.error().message);
  if (*count == 0) return "keine Nachrichten";
  auto newest = store.RecentMessages(imei, 1, 0);
  if (!newest) failWith("Abfrage fehlgeschlagen: " + newest.error().message);
  std::string text = std::to_string(*count) + (*count == 1 ? " Nachricht" : " Nachrichten");
  if (!newest->empty() && !newest->front().ReceivedAt.isZero())
    text += ", zuletzt " + localTimeText(newest->front().ReceivedAt.seconds);
  return text;
}

// One line per device that the database or a certificate knows: the IMEI, its
// name where any device has one ("–" for those without), the state of its
// certificate, its messages; columns apart by two blanks, so that more can
// follow. Without any name the lines stay as they were before names existed.
void runDeviceList(const Args& args) {
  base::OptionSet options("device list");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config");
  const std::string& dbOption = options.addString("db", "", "Pfad zur SQLite-Datenbank (überschreibt die Config)");
  options.parseOrExit(args);
  if (!options.rest().empty()) usageError(options, "unerwartetes Argument: " + options.rest().front());
  const Config cfg = loadConfigOrFail(configPath);
  const certFiles files = certPaths(cfg.Certs.Dir);

  auto store = OpenStore(dbOption.empty() ? cfg.Database : dbOption);
  if (!store) failWith("Datenbank konnte nicht geöffnet werden: " + store.error().message);
  auto known = (*store)->KnownIMEIs();
  if (!known) failWith("Abfrage fehlgeschlagen: " + known.error().message);
  auto names = (*store)->DeviceNames();
  if (!names) failWith("Abfrage fehlgeschlagen: " + names.error().message);
  std::set<std::string> devices(known->begin(), known->end());
  for (const auto& named : *names) devices.insert(named.first);
  for (std::string& name : issuedDeviceNames(cfg.Certs.Dir))
    if (isIMEI(name)) devices.insert(std::move(name));
  if (devices.empty()) {
    writeTo(stdout, "noch keine Geräte bekannt\n");
    return;
  }

  // Without a list nothing is revoked, and the CA file is not needed.
  std::optional<std::shared_ptr<const RevocationList>> list;
  const std::string listPath = revocationListPath(cfg.Certs.Dir);
  struct stat st{};
  if (::stat(listPath.c_str(), &st) == 0) list = readListOrFail(listPath, setCAs(files));

  tzset();  // times are shown in the zone that TZ names
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Line {
    std::string imei, name, certificate, messages;
  };
  std::vector<Line> lines;
  std::size_t imeiWidth = 0;
  std::size_t nameWidth = 0;
  std::size_t certificateWidth = 0;
  for (const std::string& imei : devices) {
    const auto named = names->find(imei);
    Line line{imei, named == names->end() ? "–" : named->second,
              certificateState(files, imei, list ? list->get() : nullptr, now), messagesState(**store, imei)};
    imeiWidth = std::max(imeiWidth, characterCount(line.imei));
    nameWidth = std::max(nameWidth, characterCount(line.name));
    certificateWidth = std::max(certificateWidth, characterCount(line.certificate));
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const Line& line : lines) {
    out += line.imei + std::string(imeiWidth - characterCount(line.imei) + 2, ' ');
    if (!names->empty()) out += line.name + std::string(nameWidth - characterCount(line.name) + 2, ' ');
    out += line.certificate + std::string(certificateWidth - characterCount(line.certificate) + 2, ' ');
    out += line.messages + "\n";
  }
  writeTo(stdout, out);
  static_cast<void>((*store)->Close());
}

// Sets or clears the name of one device; the IMEI and the name before, after
// or among the options.
void runDeviceName(const Args& args) {
  base::OptionSet options("device name");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config (für den DB-Pfad)");
  const std::string& dbOption =
      options.addString("db", "", "Pfad zur SQLite-Datenbank oder PostgreSQL-URI (überschreibt die Config)");
  const bool& clear = options.addBool("clear", "den Namen des Geräts entfernen (ohne NAME)");
  const std::vector<std::string> operands = operandsOf(options, args);
  if (operands.empty())
    usageError(options, clear ? "IMEI fehlt: rovelog device name -clear IMEI"
                              : "IMEI fehlt: rovelog device name IMEI NAME");
  const std::size_t expected = clear ? 1 : 2;
  if (operands.size() < expected) usageError(options, "Name fehlt: rovelog device name IMEI NAME");
  if (operands.size() > expected) usageError(options, "unerwartetes Argument: " + operands[expected]);
  const std::string& imei = operands[0];
  checkIMEI(imei);
  if (!clear)
    if (auto fault = deviceNameFault(operands[1])) failWith("kein gültiger Gerätename: " + *fault);

  const std::string dbPath = databasePath(configPath, dbOption);
  struct stat st{};
  if (!isPostgresURI(dbPath) && ::stat(dbPath.c_str(), &st) != 0) failWith("Datenbank nicht gefunden: " + dbPath);
  auto store = OpenStore(dbPath);
  if (!store) failWith("Datenbank konnte nicht geöffnet werden: " + store.error().message);
  if (clear) {
    auto cleared = (*store)->ClearDeviceName(imei);
    if (!cleared) failWith("Name nicht entfernt: " + cleared.error().message);
    if (!*cleared) failWith("Gerät " + imei + " hat keinen Namen");
    writeTo(stdout, "Name entfernt: " + imei + "\n");
  } else {
    if (auto set = (*store)->SetDeviceName(imei, operands[1]); !set)
      failWith("Name nicht gesetzt: " + set.error().message);
    writeTo(stdout, "Name gesetzt: " + imei + " „" + operands[1] + "“\n");
  }
  static_cast<void>((*store)->Close());  // everything is committed; a failed close changes no output
}

}  // namespace

void runDevice(const Args& args) {
  if (args.empty()) usageError("Unterbefehl fehlt: cert, revoke, list oder name", kDeviceUsage);
  const std::string& word = args.front();
  const Args rest(args.begin() + 1, args.end());
  if (word == "cert") return runDeviceCert(rest);
  if (word == "revoke") return runDeviceRevoke(rest);
  if (word == "list") return runDeviceList(rest);
  if (word == "name") return runDeviceName(rest);
  usageError("unbekannter Unterbefehl: " + word + " (cert, revoke, list oder name)", kDeviceUsage);
}

}  // namespace rovelog
