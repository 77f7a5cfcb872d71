#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ingest/auth_hook.hpp"
#include "ingest/broker_topics_hook.hpp"
#include "ingest/device_cert_hook.hpp"
#include "app/commands.hpp"
#include "config/config.hpp"
#include "pki/cert_set.hpp"
#include "events/event_rules.hpp"
#include "events/geofence_watch.hpp"
#include "ingest/event_task.hpp"
#include "ingest/service_monitor.hpp"
#include "ingest/command_service.hpp"
#include "ingest/control_socket.hpp"
#include "ingest/storage_hook.hpp"
#include "live/live_feed.hpp"
#include "ingest/live_events.hpp"
#include "pki/cert_profile.hpp"
#include "pki/issuing_ca.hpp"
#include "pki/revocation_list.hpp"
#include "pki/revocation_watch.hpp"
#include "pki/server_tls.hpp"
#include "store/database_name.hpp"
#include "store/retention.hpp"
#include "store/store.hpp"
#include "access/viewer_access.hpp"
#include "base/metrics_text.hpp"
#include "web/probe_routes.hpp"
#include "web/web_tls.hpp"
#include "web/http_server.hpp"
#include "base/file_io.hpp"
#include "base/logger.hpp"
#include "base/options.hpp"
#include "mqtt/broker.hpp"
#include "notify/mqtt_publisher.hpp"
#include "notify/curl_handle.hpp"
#include "notify/notifier.hpp"
#include "notify/targets.hpp"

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

// The viewer serves on threads of its own: page views and the live streams'
// writes (every record to every viewer) never take the broker's threads from
// the trackers, whose acknowledgements would wait behind them.
constexpr unsigned kWebThreads = 2;

class WebThreads {
 public:
  WebThreads() {
    for (unsigned i = 0; i < kWebThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~WebThreads() { stop(); }
  WebThreads(const WebThreads&) = delete;
  WebThreads& operator=(const WebThreads&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // After the viewer's shutdown: ends the threads once their work is done.
  void stop() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  boost::asio::io_context ioc_{static_cast<int>(kWebThreads)};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
};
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

// SIGINT, SIGTERM and SIGHUP, once registered, only wake the main thread;
// they arrive on whatever thread the kernel picks, so the handler just writes
// the signal's number to a pipe.
int gSignalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

// SIGHUP reloads (the viewer's certificate) where a service manager sends
// it, or where there is something to reload; a `serve` in the foreground of
// a terminal without that still ends when its terminal closes.
void registerStopSignals(bool hangupReloads) {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (hangupReloads) sigaction(SIGHUP, &sa, nullptr);
}

// Returns on SIGINT or SIGTERM; each SIGHUP calls `onHangup` meanwhile.
void waitForStopSignal(const std::function<void()>& onHangup) {
  const int flags = ::fcntl(gSignalPipe[0], F_GETFL);
  ::fcntl(gSignalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && byte == SIGHUP) {
      if (onHangup) onHangup();
      continue;
    }
    return;
  }
}

// The event rules' settings as the configuration gives them.
events::EventSettings eventSettings(const Config& cfg) {
  events::EventSettings settings;
  settings.overspeedKmh = cfg.Events.OverspeedKmh;
  settings.overspeedSeconds = cfg.Events.OverspeedSeconds;
  settings.lowVoltage = cfg.Events.LowVoltage;
  settings.offlineMinutes = cfg.Events.OfflineMinutes;
  return settings;
}

// The receivers of notify.webhooks and notify.email, and the setting each
// comes from (for the line that stops a start where one is wrong).
std::pair<std::vector<notify::Target>, std::vector<std::string>> notifyTargets(const Config& cfg) {
  std::vector<notify::Target> targets;
  std::vector<std::string> where;
  for (std::size_t i = 0; i < cfg.Notify.Webhooks.size(); ++i) {
    const auto& hook = cfg.Notify.Webhooks[i];
    targets.push_back(notify::webhookTarget({.url = hook.URL, .secret = hook.Secret, .ca = hook.CA}, hook.Events,
                                            hook.Positions));
    where.push_back("notify.webhooks[" + std::to_string(i) + "]");
  }
  const auto& mail = cfg.Notify.Email;
  if (!mail.SMTP.empty()) {
    targets.push_back(notify::mailTarget({.smtp = mail.SMTP,
                                          .user = mail.User,
                                          .password = mail.Password,
                                          .from = mail.From,
                                          .to = mail.To,
                                          .publicURL = cfg.Web.PublicURL},
                                         mail.Events));
    where.push_back("notify.email");
  }
  return {std::move(targets), std::move(where)};
}

// Which targets take the records and each event type.
DeliveryRoutes deliveryRoutes(const std::vector<notify::Target>& targets) {
  DeliveryRoutes routes;
  for (const notify::Target& t : targets) {
    if (t.positions) routes.positions.push_back(t.key);
    for (const events::EventType type : events::allEventTypes())
      if (t.takes(events::eventKey(type))) routes.events[static_cast<std::size_t>(type)].push_back(t.key);
  }
  return routes;
}

// The first step of the retries' back-off; ROVELOG_NOTIFY_FIRST_RETRY_MS
// shortens it (and the longest step with it) for the end-to-end tests only.
notify::RetryTiming retryTiming(const Config& cfg) {
  notify::RetryTiming timing;
  timing.retryHours = cfg.Notify.RetryHours;
  if (const char* first = std::getenv("ROVELOG_NOTIFY_FIRST_RETRY_MS")) {
    const long ms = std::strtol(first, nullptr, 10);
    if (ms > 0 && ms < notify::RetryTiming::kFirst.count()) {
      timing.first = std::chrono::milliseconds(ms);
      timing.max = timing.first * (notify::RetryTiming::kMax / notify::RetryTiming::kFirst);
    }
  }
  return timing;
}

// This server in the outbox's lease rows: the host and the configuration
// file, the same when the service starts again, another for each service.
std::string leaseOwner(const std::string& configPath) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  char* real = ::realpath(configPath.c_str(), nullptr);
  std::string owner = std::string(host) + ":" + (real ? real : configPath);
  std::free(real);
  return owner;
}

// The viewer's certificate and key: web.certFile and web.keyFile, else the
// server certificate that the trackers know.
std::pair<std::string, std::string> webCertificate(const Config& cfg, const certFiles& files) {
  if (!cfg.Web.CertFile.empty()) return {cfg.Web.CertFile, cfg.Web.KeyFile};
  return {files.ServerCert, files.ServerKey};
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

  // The receivers of the deliveries, checked before anything is served.
  auto [targets, targetSettings] = notifyTargets(cfg);
  if (auto checked = notify::checkTargets(targets, targetSettings); !checked)
    failStart(log, "Benachrichtigungen falsch eingestellt", {{"err", checked.error()}});
  notify::initTransfers();
  const DeliveryRoutes routes = deliveryRoutes(targets);
  auto notifier = std::make_shared<notify::Notifier>(store, log, std::move(targets), retryTiming(cfg),
                                                   leaseOwner(configPath));
  notifier->dropUnconfigured();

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
        .commandTopic = cfg.Commands.Topic,
    }));
    if (!added) failStart(log, "Geräte-Hook", {{"err", added.error()}});
  }

  // The broker's own topics, where it publishes them (notify.mqtt,
  // notify.owntracks): no client publishes there. Without the settings the
  // topics are free as any other, as they were before the broker had any.
  {
    std::vector<std::string> prefixes;
    if (cfg.Notify.MQTT) prefixes.emplace_back(notify::kBrokerTopicPrefixes[0]);
    if (cfg.Notify.OwnTracks) prefixes.emplace_back(notify::kBrokerTopicPrefixes[1]);
    if (!prefixes.empty()) {
      if (auto added = broker.addHook(std::make_shared<BrokerTopicsHook>(std::move(prefixes))); !added)
        failStart(log, "Themen-Hook", {{"err", added.error()}});
    }
  }

  // The records on their way from the storage hook to the viewer's live stream.
  std::shared_ptr<live::Feed> feed;
  if (cfg.Web.Enabled) feed = std::make_shared<live::Feed>([store] { return store->DeviceNames(); });
  // On PostgreSQL the writes of different clients run side by side, one per connection.
  // store.groupCommit groups the writes of the one SQLite connection; on
  // PostgreSQL every client writes on a connection of its own already.
  const bool groupCommit = cfg.Store.GroupCommit && !onPostgres;
  if (cfg.Store.GroupCommit && onPostgres) log.info("store.groupCommit gilt nur für SQLite und bleibt hier aus");
  if (groupCommit) log.info("Gruppen-Commit aktiv", {{"max_nachrichten", static_cast<std::int64_t>(StorageHook::kMaxGroupPublishes)}});
  auto storage = std::make_shared<StorageHook>(store, log, onPostgres ? static_cast<unsigned>(poolSize) : 1, feed,
                                               groupCommit);
  if (auto added = broker.addHook(storage); !added) failStart(log, "Storage-Hook", {{"err", added.error()}});
  // Commands to the trackers, and their answers, which the storage hook hands over once stored raw.
  auto commands = std::make_shared<CommandService>(
      store, broker, log,
      CommandSettings{.topicTemplate = cfg.Commands.Topic,
                      .expireAfter = std::chrono::hours(cfg.Commands.ExpireHours)});
  if (auto added = broker.addHook(commands); !added) failStart(log, "Befehls-Hook", {{"err", added.error()}});
  storage->setAnswerTaker([commands](std::string_view imei, std::string_view payload, std::int64_t rawID) {
    return commands->takeAnswer(imei, payload, rawID);
  });

  // The stored positions and events as the broker's own publishes.
  std::shared_ptr<notify::BrokerPublisher> publisher;
  if (cfg.Notify.MQTT || cfg.Notify.OwnTracks) {
    publisher = std::make_shared<notify::BrokerPublisher>(
        [&broker](std::string topic, std::string payload, int qos, bool retain) {
          broker.publish(std::move(topic), std::move(payload), static_cast<mqtt::QoS>(qos), retain);
        },
        [store] { return store->DeviceNames(); },
        notify::PublisherSettings{.rovelog = cfg.Notify.MQTT, .ownTracks = cfg.Notify.OwnTracks});
    storage->onCommitted([publisher](std::int64_t recordID, std::string_view imei, const Record& record) {
      publisher->recordStored(recordID, imei, record);
    });
  }

  // The zones of events.geofences. A file that does not read or parse at the
  // start stops it, as one that is wrong while serving is logged and left
  // aside: a server that ran without the zones it was told of would report
  // no zone event at all, and nobody would notice.
  events::EventSettings rules = eventSettings(cfg);
  std::unique_ptr<events::ZoneFileWatch> zoneWatch;
  if (!cfg.Events.Geofences.empty()) {
    zoneWatch = std::make_unique<events::ZoneFileWatch>(cfg.Events.Geofences, log);
    if (auto loaded = zoneWatch->loadInitial(); !loaded)
      failStart(log, "Zonen konnten nicht geladen werden", {{"err", loaded.error()}});
    rules.zones = zoneWatch->current();
  }
  storage->events().setSettings(std::move(rules));
  storage->events().setRoutes(routes, [notifier] { notifier->wake(); });
  // Stored events go out on /live beside the records, and on rovelog/IMEI/event.
  if (feed || publisher)
    storage->events().onStored([feed, publisher](std::span<const StoredEvent> stored) {
      if (feed) publishEvents(*feed, stored);
      if (publisher) publisher->eventsStored(stored);
    });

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

  std::unique_ptr<WebThreads> webThreads;
  std::unique_ptr<WebUI> web;
  std::shared_ptr<WebTLS> webTLS;
  if (cfg.Web.Enabled) {
    webThreads = std::make_unique<WebThreads>();
    auto monitor = std::make_shared<ServiceMonitor>(broker, storage, store, cfg.Database, started);
    auto viewerAccess = std::make_shared<access::ViewerAccess>(*store, log);
    if (cfg.Web.TLS) {
      const auto [cert, key] = webCertificate(cfg, files);
      auto context = makeServerTLS(cert, key);
      if (!context) failStart(log, "WebUI-Zertifikat konnte nicht geladen werden", {{"err", context.error()}});
      webTLS = std::make_shared<WebTLS>(std::move(*context));
    }
    auto liveViewers = std::make_shared<LiveViewers>(cfg.Web.LiveViewers);
    WebSettings settings{
        .tileURL = cfg.Web.TileURL,
        .probes = std::make_shared<Probes>(Probes{
            .metrics =
                [monitor, viewerAccess, liveViewers, notifier] {
                  base::MetricsText viewers{"rovelog_"};
                  viewerAccess->writeMetrics(viewers);
                  liveViewers->writeMetrics(viewers);
                  notifier->writeMetrics(viewers);
                  return monitor->metrics() + viewers.text();
                },
            .healthProblem = [monitor] { return monitor->healthProblem(); },
        }),
        .access = viewerAccess,
        .tls = webTLS,
        .offlineMinutes = cfg.Web.OfflineMinutes,
        .live = feed,
        .liveViewers = liveViewers,
        .zones = [storage] { return storage->events().zones(); },
        .sendCommand = [commands](std::string_view imei, std::string_view text, std::string_view who) {
          return commands->submit(imei, text, who);
        },
    };
    auto webStarted = StartWebUI(webThreads->context(), *store, log, cfg.WebAddr(), std::move(settings));
    if (!webStarted) failStart(log, "WebUI konnte nicht gestartet werden", {{"err", webStarted.error()}});
    web = std::move(*webStarted);
  }

  if (auto served = broker.serve(); !served) failStart(log, "Broker beendet", {{"err", served.error()}});
  notifier->start();
  // A list newly in force ends the connections of the trackers it revokes.
  if (revocationWatch) revocationWatch->start([&broker](const RevocationList& list) {
    auto serials = std::make_shared<const std::set<std::string, std::less<>>>(list.serials());
    broker.closeClients(
        [serials](const mqtt::ClientInfo& client) {
          return client.certificate && serials->contains(client.certificate->serial);
        },
        mqtt::ReasonCode::AdministrativeAction, "Zertifikat widerrufen, Verbindung getrennt");
  });
  // Each device's newest position again, retained, for the subscribers that
  // come after a restart; beside ingestion, whose newer records it leaves.
  std::atomic<bool> republishing{true};
  std::thread republish;
  if (publisher)
    republish = std::thread([&] {
      auto published = publisher->republishLatest(*store, [&] { return republishing.load(); });
      if (!published) {
        log.error("Positionen konnten nicht erneut veröffentlicht werden", {{"err", published.error()}});
        return;
      }
      log.info("Positionen erneut veröffentlicht", {{"anzahl", static_cast<std::int64_t>(*published)}});
    });
  commands->start();
  // rovelog command reaches this server through its control socket; without
  // it the server still serves, only the command line cannot send.
  std::unique_ptr<ControlSocket> control;
  {
    const std::string socketPath = controlSocketPath(cfg.Database, cfg.Certs.Dir);
    auto opened = ControlSocket::open(socketPath, *commands, log);
    if (opened) {
      control = std::move(*opened);
      log.info("Steuer-Socket bereit", {{"pfad", socketPath}});
    } else {
      log.error("Steuer-Socket nicht verfügbar, rovelog command kann nichts senden", {{"err", opened.error()}});
    }
  }
  // Retention runs beside ingestion once the broker serves: its first pass
  // may have much to delete, and goes in batches between the writes.
  std::unique_ptr<RetentionTask> retention;
  if (cfg.Retention.Days > 0) {
    log.info("Aufbewahrung aktiv", {{"tage", cfg.Retention.Days}});
    retention = std::make_unique<RetentionTask>(store, log, cfg.Retention.Days);
  }
  // The zone file's watch and the silence check of the devices.
  auto eventTask = std::make_unique<EventTask>(storage->events(), zoneWatch.get(), cfg.Events.OfflineMinutes, log);
  // Registered before the ready line, so a supervisor that stops the service
  // as soon as it reports ready always gets the orderly shutdown.
  registerStopSignals(webTLS != nullptr || ::isatty(STDIN_FILENO) == 0);
  log.info("Broker läuft", {{"db", databaseForLog(cfg.Database)}});
  waitForStopSignal([&] {
    if (!webTLS) {
      log.info("SIGHUP: nichts neu zu laden");
      return;
    }
    // A renewed certificate for new connections; the open ones keep theirs.
    const auto [cert, key] = webCertificate(cfg, files);
    auto context = makeServerTLS(cert, key);
    if (!context) {
      log.error("WebUI-Zertifikat konnte nicht neu geladen werden, das bisherige bleibt", {{"err", context.error()}});
      return;
    }
    webTLS->replace(std::move(*context));
    log.info("WebUI-Zertifikat neu geladen", {{"file", cert}});
  });
  log.info("beende...");

  control.reset();  // its waits end at once
  // The live streams end first, so that the viewer's shutdown does not wait for them.
  if (feed) feed->close();
  if (web) (void)web->shutdown(std::chrono::steady_clock::now() + kWebShutdownGrace);
  web.reset();
  if (webThreads) webThreads->stop();
  retention.reset();  // a batch under way is finished first
  eventTask.reset();  // a silence check under way is finished first
  revocationWatch.reset();  // it closes clients through the broker
  republishing = false;
  if (republish.joinable()) republish.join();
  broker.close();
  notifier->stop();  // what waits stays in the outbox for the next start
  (void)store->Close();
}

}  // namespace rovelog
