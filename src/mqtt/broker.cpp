// The broker as a service: its core (mqtt/core), its listeners and the
// network threads, started by serve() and stopped by close().
#include "mqtt/broker.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "mqtt/core/broker_core.hpp"
#include "mqtt/net/listener.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

// How long close() lets clients take their DISCONNECT before it cuts them.
constexpr auto kCloseGrace = std::chrono::seconds(2);

}  // namespace

struct Broker::Service {
  Service(base::Logger& log, BrokerOptions options) : core(log, std::move(options)) {}

  BrokerCore core;
  mutable std::mutex mutex;  // everything below
  std::map<std::string, std::unique_ptr<Listener>, std::less<>> listeners;
  std::vector<std::thread> threads;
  bool serving = false;
  bool closed = false;
};

Broker::Broker(base::Logger& log, BrokerOptions opts) : service_(std::make_unique<Service>(log, std::move(opts))) {}

Broker::~Broker() { close(); }

asio::io_context& Broker::context() { return service_->core.context(); }

const BrokerOptions& Broker::options() const { return service_->core.options(); }

base::Status Broker::addHook(std::shared_ptr<Hook> hook) {
  {
    std::lock_guard lock(service_->mutex);
    if (service_->serving || service_->closed)
      return base::fail("Hooks können nur vor dem Start des Brokers hinzugefügt werden");
  }
  return service_->core.addHook(std::move(hook));
}

base::Status Broker::addListener(std::string id, std::string address, std::shared_ptr<asio::ssl::context> tls) {
  auto& s = *service_;
  std::lock_guard lock(s.mutex);
  if (s.closed) return base::fail("der Broker ist beendet");
  if (s.listeners.contains(id)) return base::fail("Listener-ID bereits vergeben: " + id);
  auto listener = Listener::open(s.core, id, address, std::move(tls));
  if (!listener) return std::unexpected(listener.error());
  auto& added = *listener;
  s.core.log().info("Listener hinzugefügt",
                    {{"listener", id}, {"addr", address}, {"port", added->port()}, {"tls", added->tls()}});
  if (s.serving) added->start();
  s.listeners.emplace(std::move(id), std::move(added));
  return {};
}

std::uint16_t Broker::boundPort(std::string_view id) const {
  std::lock_guard lock(service_->mutex);
  auto it = service_->listeners.find(id);
  return it == service_->listeners.end() ? 0 : it->second->port();
}

base::Status Broker::serve() {
  auto& s = *service_;
  std::lock_guard lock(s.mutex);
  if (s.closed) return base::fail("der Broker ist beendet");
  if (s.serving) return base::fail("der Broker läuft bereits");
  s.serving = true;
  for (auto& [id, listener] : s.listeners) listener->start();
  const unsigned wanted = s.core.options().ioThreads;
  const unsigned count = wanted ? wanted : std::max(1u, std::thread::hardware_concurrency());
  s.core.startHousekeeping(count);
  s.threads.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) {
      s.threads.emplace_back([&ioc = s.core.context()] {
        auto guard = asio::make_work_guard(ioc);
        ioc.run();
      });
    }
  } catch (const std::system_error& e) {
    if (s.threads.empty())
      return base::fail(std::string("Broker-Threads konnten nicht gestartet werden: ") + e.what());
  }
  s.core.log().info("Broker gestartet", {{"threads", s.threads.size()}});
  return {};
}

void Broker::close() {
  auto& s = *service_;
  bool wasServing = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return;
    s.closed = true;
    wasServing = s.serving;
    s.core.beginClose();
    for (auto& [id, listener] : s.listeners) listener->stop();
  }
  if (wasServing) {
    s.core.closeConnections(kCloseGrace);
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      {
        std::lock_guard lock(s.mutex);
        for (auto& [id, listener] : s.listeners) all = all && listener->stopped();
      }
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.core.stopHousekeeping();
    s.core.context().stop();
    for (auto& thread : s.threads) thread.join();
    s.threads.clear();
  }
  s.core.stopHooks();
  {
    std::lock_guard lock(s.mutex);
    s.listeners.clear();
  }
  if (wasServing) s.core.log().info("Broker gestoppt");
}

void Broker::closeClients(std::function<bool(const ClientInfo&)> matches, ReasonCode reason, std::string why) {
  service_->core.closeClients(
      std::make_shared<const CloseOrder>(CloseOrder{std::move(matches), reason, std::move(why)}));
}

void Broker::publish(std::string topic, std::string payload, QoS qos, bool retain) {
  publish(std::move(topic), std::move(payload), qos, retain, 0);
}

std::vector<Subscriber> Broker::subscribers(std::string_view topic) const {
  return service_->core.subscribers(topic);
}

void Broker::publish(std::string topic, std::string payload, QoS qos, bool retain, std::uint64_t tag) {
  Publish pk;
  pk.topic = std::move(topic);
  pk.payload = Payload(std::move(payload));
  pk.qos = qos;
  pk.retain = retain;
  service_->core.publishOwn(std::move(pk), tag);
}

void Broker::writeMetrics(base::MetricsText& out) const {
  using Type = base::MetricsText::Type;
  const BrokerCore& core = service_->core;
  const auto perListener = [&](std::string_view name, Type type, std::string_view help,
                               std::atomic<std::uint64_t> ListenerStats::*field) {
    out.family(name, type, help);
    core.forEachListenerStats(
        [&](const std::string& id, const ListenerStats& stats) { out.sample({{"listener", id}}, base::counted(stats.*field)); });
  };
  perListener("mqtt_connections_open", Type::Gauge, "Offene MQTT-Verbindungen (TCP) je Listener", &ListenerStats::open);
  perListener("mqtt_connections_accepted_total", Type::Counter, "Angenommene MQTT-Anmeldungen je Listener",
              &ListenerStats::accepted);
  out.family("mqtt_connections_refused_total", Type::Counter,
             "Abgewiesene Verbindungen je Listener und Grund (login, certificate, protocol)");
  core.forEachListenerStats([&](const std::string& id, const ListenerStats& stats) {
    out.sample({{"listener", id}, {"reason", "login"}}, base::counted(stats.refusedLogin));
    out.sample({{"listener", id}, {"reason", "certificate"}}, base::counted(stats.refusedCertificate));
    out.sample({{"listener", id}, {"reason", "protocol"}}, base::counted(stats.refusedProtocol));
  });
  perListener("mqtt_tls_handshake_failures_total", Type::Counter, "Fehlgeschlagene TLS-Handshakes je Listener",
              &ListenerStats::tlsHandshakeFailures);

  const BrokerStats& stats = core.stats();
  out.family("mqtt_messages_received_total", Type::Counter, "Angenommene PUBLISH-Nachrichten je QoS");
  constexpr std::string_view kQoSNames[] = {"0", "1", "2"};
  for (std::size_t qos = 0; qos < stats.messagesReceived.size(); ++qos)
    out.sample({{"qos", kQoSNames[qos]}}, base::counted(stats.messagesReceived[qos]));
  out.family("mqtt_queue_limit_drops_total", Type::Counter,
             "Verworfene Nachrichten, weil die Warteschlange eines Abonnenten voll war");
  out.sample({}, base::counted(stats.queueLimitDrops));
  out.family("mqtt_not_authorized_total", Type::Counter,
             "Nicht erlaubte PUBLISH-Nachrichten und Abonnements (action: publish, subscribe)");
  out.sample({{"action", "publish"}}, base::counted(stats.publishesNotAuthorized));
  out.sample({{"action", "subscribe"}}, base::counted(stats.subscriptionsNotAuthorized));
  out.family("mqtt_received_bytes_total", Type::Counter, "Von MQTT-Clients empfangene Bytes (MQTT-Pakete, ohne TLS)");
  out.sample({}, base::counted(stats.bytesReceived));
  out.family("mqtt_sent_bytes_total", Type::Counter, "An MQTT-Clients gesendete Bytes (MQTT-Pakete, ohne TLS)");
  out.sample({}, base::counted(stats.bytesSent));
}

std::vector<std::string> Broker::closedListeners() const {
  std::lock_guard lock(service_->mutex);
  std::vector<std::string> closed;
  for (const auto& [id, listener] : service_->listeners)
    if (listener->stopped()) closed.push_back(id);
  return closed;
}

}  // namespace mqtt
