#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "ingest/auth_hook.hpp"
#include "ingest/device_cert_hook.hpp"
#include "app/commands.hpp"
#include "config/config.hpp"
#include "pki/cert_set.hpp"
#include "ingest/service_monitor.hpp"
#include "ingest/storage_hook.hpp"
#include "pki/cert_profile.hpp"
#include "pki/issuing_ca.hpp"
#include "pki/revocation_list.hpp"
#include "pki/revocation_watch.hpp"
#include "pki/server_tls.hpp"
#include "store/database_name.hpp"
#include "store/retention.hpp"
#include "store/store.hpp"
#include "web/probe_routes.hpp"
#include "web/http_server.hpp"
#include "base/file_io.hpp"
#include "base/logger.hpp"
#include "base/options.hpp"
#include "mqtt/broker.hpp"

namespace rovelog {
namespace {

// Every write of the store runs on the storage hook's one writing thread, and
// at full ingest that thread is busy all the time: the network threads take
// the other cores, so that the writer keeps one to itself instead of being
// preempted by them (on two cores: one network thread). Measured with
// bench/ingest_scenario.py.
//
// Blocking hook work gets four threads per core, so one slow call does not
// hold up every client; a PostgreSQL store gets as many connections by
// default, so that every one of those threads can write at once.
mqtt::BrokerOptions brokerOptions() {
  mqtt::BrokerOptions options;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  options.ioThreads = cores > 1 ? cores - 1 : 1;
  options.hookThreads = 4 * cores;
  return options;
}

constexpr auto kWebShutdownGrace = std::chrono::seconds(5);
constexpr int kExitFailure = 1;

[[noreturn]] void failStart(base::Logger& log, std::string_view msg, std::initializer_list<base::Field> fields) {
  log.error(msg, fields);
  std::exit(kExitFailure);
}

// Thousands of trackers each hold a socket: take every descriptor the hard
// limit allows instead of making the operator tune the soft limit.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// SIGINT and SIGTERM, once registered, only wake the main thread; they arrive
// on whatever thread the kernel picks, so the handler just writes to a pipe.
int gSignalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

void registerStopSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void waitForStopSignal() {
  const int flags = ::fcntl(gSignalPipe[0], F_GETFL);
  ::fcntl(gSignalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
  char byte = 0;
  while (::read(gSignalPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void runServe(const Args& args) {
  const auto started = std::chrono::system_clock::now();
  base::OptionSet options("serve");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config");
  options.parseOrExit(args);

  base::Logger log;
  // Peers that hang up while we write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Neither may a file size limit: a write beyond it then fails with EFBIG,
  // SQLite reports the error, and the publish that could not be stored is refused.
  ::signal(SIGXFSZ, SIG_IGN);
  raiseOpenFileLimit();

  auto loaded = LoadConfig(configPath);
  if (!loaded) failStart(log, "Config konnte nicht geladen werden", {{"err", loaded.error()}});
  const Config cfg = std::move(*loaded);

  if (cfg.TLSPort != 0 && cfg.Certs.AutoGenerate && !serverCertExists(cfg.Certs.Dir)) {
    log.info("keine Zertifikate gefunden - erzeuge neue", {{"dir", cfg.Certs.Dir}, {"hosts", cfg.Hosts()}});
    auto generated = GenerateCerts(cfg.Certs.Dir, cfg.Hosts(), cfg.Certs.LifetimeYears);
    if (!generated) failStart(log, "Zertifikate konnten nicht erzeugt werden", {{"err", generated.error()}});
    printCertInfo(*generated);
  }

  const mqtt::BrokerOptions brokerSettings = brokerOptions();
  const bool onPostgres = isPostgresURI(cfg.Database);
  const int poolSize = static_cast<int>(cfg.DatabasePool > 0 ? cfg.DatabasePool : brokerSettings.hookThreads);
  auto opened = OpenStore(cfg.Database, poolSize);
  if (!opened) failStart(log, "Datenbank konnte nicht geöffnet werden", {{"err", opened.error()}});
  std::shared_ptr<Store> store = std::move(*opened);

  mqtt::Broker broker(log, brokerSettings);

  if (cfg.Dongle.RequireAuth) {
    auto added = broker.addHook(std::make_shared<CredentialAuthHook>(cfg.Dongle.Username, cfg.Dongle.Password));
    if (!added) failStart(log, "Auth-Hook", {{"err", added.error()}});
    log.info("Dongle-Authentifizierung aktiv (Benutzername/Passwort)");
  } else {
    auto added = broker.addHook(std::make_shared<mqtt::AllowAllHook>());
    if (!added) failStart(log, "Auth-Hook", {{"err", added.error()}});
    log.warn("Dongle-Authentifizierung deaktiviert (jeder Client darf verbinden)");
  }

  // The list of revoked client certificates, empty until crl.pem is read.
  const auto revocation = std::make_shared<ClientRevocation>();
  const bool clientCertificates = cfg.TLSPort != 0 && cfg.Certs.RequireClientCert;
  if (clientCertificates) {
    auto added = broker.addHook(std::make_shared<DeviceCertHook>(DeviceCertPolicy{
        .sharedCertificate = cfg.Dongle.SharedCertificate,
        .sharedCommonName = kSharedDeviceCommonName,
        .revoked = [revocation](std::string_view serial) { return revocation->revoked(serial); },
    }));
    if (!added) failStart(log, "Geräte-Hook", {{"err", added.error()}});
  }

  // On PostgreSQL the writes of different clients run side by side, one per connection.
  auto storage = std::make_shared<StorageHook>(store, log, onPostgres ? static_cast<unsigned>(poolSize) : 1);
  if (auto added = broker.addHook(storage); !added) failStart(log, "Storage-Hook", {{"err", added.error()}});

  const certFiles files = certPaths(cfg.Certs.Dir);

  std::unique_ptr<RevocationWatch> revocationWatch;
  if (cfg.TLSPort != 0) {
    auto tls = makeServerTLS(files.ServerCert, files.ServerKey);
    if (!tls) failStart(log, "Server-Zertifikat konnte nicht geladen werden", {{"err", tls.error()}});
    if (cfg.Certs.RequireClientCert) {
      auto pem = base::readFile(files.CACert, kMaxCAFileBytes);
      if (!pem) failStart(log, "CA-Datei konnte nicht gelesen werden", {{"err", pem.error()}});
      if (requireClientCerts(**tls, *pem, revocation) == 0)
        failStart(log, "CA-Datei enthält kein gültiges PEM-Zertifikat", {{"file", files.CACert}});
      // A list that is there but not fit to be in force stops the start:
      // running without it would let revoked trackers in.
      const std::string listPath = revocationListPath(cfg.Certs.Dir);
      revocationWatch = std::make_unique<RevocationWatch>(listPath, certsFromPEM(*pem), revocation, log);
      if (auto loaded = revocationWatch->loadInitial(); !loaded)
        failStart(log, "Sperrliste fehlerhaft", {{"datei", listPath}, {"err", loaded.error()}});
    }
    if (auto added = broker.addListener("tls", cfg.TLSAddr(), *tls); !added)
      failStart(log, "TLS-Listener", {{"err", added.error()}});
    log.info("MQTT über TLS aktiv", {{"addr", cfg.TLSAddr()}, {"clientCertPflicht", cfg.Certs.RequireClientCert}});
  }

  if (cfg.PlainPort != 0) {
    if (auto added = broker.addListener("tcp", cfg.PlainAddr()); !added)
      failStart(log, "TCP-Listener", {{"err", added.error()}});
    log.warn("unverschlüsselter MQTT-Listener aktiv (nur zum Testen!)", {{"addr", cfg.PlainAddr()}});
  }

  std::unique_ptr<WebUI> web;
  if (cfg.Web.Enabled) {
    auto monitor = std::make_shared<ServiceMonitor>(broker, storage, store, cfg.Database, started);
    WebSettings settings{
        .tileURL = cfg.Web.TileURL,
        .probes = std::make_shared<Probes>(Probes{
            .metrics = [monitor] { return monitor->metrics(); },
            .healthProblem = [monitor] { return monitor->healthProblem(); },
        }),
    };
    auto webStarted = StartWebUI(broker.context(), *store, log, cfg.WebAddr(), std::move(settings));
    if (!webStarted) failStart(log, "WebUI konnte nicht gestartet werden", {{"err", webStarted.error()}});
    web = std::move(*webStarted);
  }

  if (auto served = broker.serve(); !served) failStart(log, "Broker beendet", {{"err", served.error()}});
  // A list newly in force ends the connections of the trackers it revokes.
  if (revocationWatch) revocationWatch->start([&broker](const RevocationList& list) {
    auto serials = std::make_shared<const std::set<std::string, std::less<>>>(list.serials());
    broker.closeClients(
        [serials](const mqtt::ClientInfo& client) {
          return client.certificate && serials->contains(client.certificate->serial);
        },
        mqtt::ReasonCode::AdministrativeAction, "Zertifikat widerrufen, Verbindung getrennt");
  });
  // Retention runs beside ingestion once the broker serves: its first pass
  // may have much to delete, and goes in batches between the writes.
  std::unique_ptr<RetentionTask> retention;
  if (cfg.Retention.Days > 0) {
    log.info("Aufbewahrung aktiv", {{"tage", cfg.Retention.Days}});
    retention = std::make_unique<RetentionTask>(store, log, cfg.Retention.Days);
  }
  // Registered before the ready line, so a supervisor that stops the service
  // as soon as it reports ready always gets the orderly shutdown.
  registerStopSignals();
  log.info("Broker läuft", {{"db", databaseForLog(cfg.Database)}});
  waitForStopSignal();
  log.info("beende...");

  if (web) (void)web->shutdown(std::chrono::steady_clock::now() + kWebShutdownGrace);
  retention.reset();  // a batch under way is finished first
  revocationWatch.reset();  // it closes clients through the broker
  broker.close();
  (void)store->Close();
}

}  // namespace rovelog
