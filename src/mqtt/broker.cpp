#include "mqtt/broker.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <string_view>
#include <unistd.h>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/core/broker_core.hpp"
#include "mqtt/net/listener.hpp"
#include "mqtt/core/session.hpp"
#include "mqtt/protocol/topic.hpp"
#include "mqtt/core/version.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

unsigned threadsOr(unsigned wanted, unsigned fallback) {
  if (wanted) return wanted;
  return std::max(1u, fallback);
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Resident memory of this process in bytes; 0 when it cannot be read.
std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::uint64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// How long close() lets clients take their DISCONNECT before it cuts them.
constexpr auto kCloseGrace = std::chrono::seconds(2);

}  // namespace

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- BrokerCore ---------------------------------------------------------------------

BrokerCore::BrokerCore(base::Logger& logger, BrokerOptions opts)
    : log(logger),
      options(std::move(opts)),
      // Blocking hooks (a store waiting for its disk) get more threads than
      // there are cores, so one slow call does not hold up every client.
      hookPool(threadsOr(options.hookThreads, 4 * cores())),
      sessions(SessionLimits{options.maxInflightMessages, options.maxQueuedMessages}) {}

BrokerCore::~BrokerCore() { close(); }

void BrokerCore::route(const MessagePtr& message) {
  if (message->publish.retain && options.retainAvailable) retained.apply(message);
  forward(message);
}

void BrokerCore::forward(const MessagePtr& message) {
  auto recipients = subscriptions.recipients(message->publish.topic, message->origin);
  for (auto& r : recipients) {
    auto info = r.session->clientInfo();
    if (info && !hooks.allowed(*info, message->publish.topic, false)) continue;
    // Deliveries for a subscription carry RETAIN 0 unless the subscriber asked
    // for it as published [MQTT-3.3.1-12] [MQTT-3.3.1-13].
    bool retain = r.retainAsPublished && message->publish.retain;
    QoS qos = std::min(r.qos, message->publish.qos);
    if (!r.session->deliver(message, qos, retain, std::move(r.subscriptionIds))) noteDropped(*r.session);
  }
}

void BrokerCore::noteDropped(Session& session) {
  ++stats.messagesDropped;
  // Logged once for each run of drops, not for every message.
  if (session.takeOverflowNotice())
    log.warn("Warteschlange voll, Nachrichten verworfen",
             {{"client", session.clientId()}, {"limit", options.maxQueuedMessages}});
}

void BrokerCore::sendRetained(const std::shared_ptr<Session>& session, const std::string& filter,
                                const Subscription& subscription) {
  auto info = session->clientInfo();
  for (const auto& message : retained.matching(filter)) {
    if (info && !hooks.allowed(*info, message->publish.topic, false)) continue;
    std::vector<std::uint32_t> ids;
    if (subscription.identifier) ids.push_back(*subscription.identifier);
    // Sent because of a new subscription: RETAIN set [MQTT-3.3.1-8].
    QoS qos = std::min(subscription.options.qos, message->publish.qos);
    if (!session->deliver(message, qos, true, std::move(ids))) noteDropped(*session);
  }
}

void BrokerCore::endSession(const std::shared_ptr<Session>& session) {
  session->discard();
  for (const auto& filter : session->filters()) subscriptions.remove(filter, session.get());
}

// The properties of a will that travel on with the message it becomes.
static Properties willMessageProperties(const Properties& will) {
  Properties out;
  out.payloadFormatIndicator = will.payloadFormatIndicator;
  out.messageExpiryInterval = will.messageExpiryInterval;
  out.contentType = will.contentType;
  out.responseTopic = will.responseTopic;
  out.correlationData = will.correlationData;
  out.userProperties = will.userProperties;
  return out;
}

void BrokerCore::publishWill(const ClientInfo& client, Will will) {
  if (isSysTopic(will.topic) || !hooks.allowed(client, will.topic, true)) return;
  auto message = std::make_shared<Message>();
  message->publish.topic = std::move(will.topic);
  message->publish.payload = std::move(will.payload);
  message->publish.qos = will.qos;
  message->publish.retain = will.retain;
  message->publish.properties = willMessageProperties(will.properties);
  message->origin = client.id;
  // The Message Expiry Interval of a will counts from its publication.
  stampExpiry(*message, options.maxMessageExpiry);
  route(message);
}

void BrokerCore::delayWill(const std::string& clientId, DelayedWill will) {
  std::lock_guard lock(willsMutex_);
  delayedWills_.insert_or_assign(clientId, std::move(will));
}

std::optional<BrokerCore::DelayedWill> BrokerCore::takeDelayedWill(const std::string& clientId) {
  std::lock_guard lock(willsMutex_);
  auto it = delayedWills_.find(clientId);
  if (it == delayedWills_.end()) return std::nullopt;
  DelayedWill will = std::move(it->second);
  delayedWills_.erase(it);
  return will;
}

void BrokerCore::publishDueWills(Message::Clock::time_point now, const std::vector<std::shared_ptr<Session>>& ended) {
  std::vector<DelayedWill> due;
  {
    std::lock_guard lock(willsMutex_);
    // A will goes out when its delay has passed or its session has ended,
    // whichever comes first [MQTT-3.1.3-9].
    for (const auto& session : ended) {
      auto it = delayedWills_.find(session->clientId());
      if (it == delayedWills_.end()) continue;
      due.push_back(std::move(it->second));
      delayedWills_.erase(it);
    }
    for (auto it = delayedWills_.begin(); it != delayedWills_.end();) {
      if (it->second.due <= now) {
        due.push_back(std::move(it->second));
        it = delayedWills_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& will : due) publishWill(*will.client, std::move(will.will));
}

void BrokerCore::discardExpired(Message::Clock::time_point now) {
  std::size_t dropped = 0;
  for (const auto& session : sessions.all()) dropped += session->discardExpired(now);
  retained.removeExpired(now);
  stats.messagesDropped += dropped;
}

std::string BrokerCore::assignClientId() {
  auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                     this->started.time_since_epoch())
                     .count();
  char text[48];
  std::snprintf(text, sizeof text, "rovelog-%llx-%llx", static_cast<unsigned long long>(started),
                static_cast<unsigned long long>(++clientIdCounter_));
  return text;
}

void BrokerCore::addConnection(const std::shared_ptr<ConnectionControl>& connection) {
  std::lock_guard lock(connectionsMutex_);
  connections_.emplace(connection.get(), connection);
}

void BrokerCore::removeConnection(const ConnectionControl* connection) {
  std::lock_guard lock(connectionsMutex_);
  connections_.erase(connection);
  if (connections_.empty()) connectionsGone_.notify_all();
}

std::vector<std::shared_ptr<ConnectionControl>> BrokerCore::liveConnections() {
  std::vector<std::shared_ptr<ConnectionControl>> live;
  std::lock_guard lock(connectionsMutex_);
  live.reserve(connections_.size());
  for (auto& [raw, weak] : connections_) {
    if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  return live;
}

base::Status BrokerCore::addHook(std::shared_ptr<Hook> hook) {
  if (!hook) return base::fail("Hook fehlt");
  {
    std::lock_guard lock(mutex_);
    if (serving_ || closed_) return base::fail("Hooks können nur vor dem Start des Brokers hinzugefügt werden");
  }
  if (auto status = hook->init(); !status) {
    return base::fail(base::Error::wrap("Hook " + std::string(hook->id()) + ": " + status.error().message,
                                        status.error()));
  }
  std::string id(hook->id());
  hooks.add(std::move(hook));
  log.info("Hook hinzugefügt", {{"hook", id}});
  return {};
}

base::Status BrokerCore::addListener(std::string id, std::string address,
                                       std::shared_ptr<asio::ssl::context> tls) {
  std::lock_guard lock(mutex_);
  if (closed_) return base::fail("der Broker ist beendet");
  if (listeners_.contains(id)) return base::fail("Listener-ID bereits vergeben: " + id);
  auto listener = Listener::open(*this, id, address, std::move(tls));
  if (!listener) return std::unexpected(listener.error());
  auto& added = *listener;
  log.info("Listener hinzugefügt",
           {{"listener", id}, {"addr", address}, {"port", added->port()}, {"tls", added->tls()}});
  if (serving_) added->start();
  listeners_.emplace(std::move(id), std::move(added));
  return {};
}

std::uint16_t BrokerCore::boundPort(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(id);
  return it == listeners_.end() ? 0 : it->second->port();
}

base::Status BrokerCore::serve() {
  std::lock_guard lock(mutex_);
  if (closed_) return base::fail("der Broker ist beendet");
  if (serving_) return base::fail("der Broker läuft bereits");
  serving_ = true;
  for (auto& [id, listener] : listeners_) listener->start();
  startHousekeeping();
  const unsigned count = threadsOr(options.ioThreads, cores());
  threads_.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        auto guard = asio::make_work_guard(ioc);
        ioc.run();
      });
    }
  } catch (const std::system_error& e) {
    if (threads_.empty()) return base::fail(std::string("Broker-Threads konnten nicht gestartet werden: ") + e.what());
  }
  log.info("Broker gestartet", {{"threads", threads_.size()}});
  return {};
}

void BrokerCore::startHousekeeping() {
  housekeepingTimer_.emplace(ioc);
  asio::co_spawn(
      ioc,
      [this]() -> asio::awaitable<void> {
        while (!closing_) {
          housekeepingTimer_->expires_after(options.housekeepingInterval);
          auto [ec] = co_await housekeepingTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || closing_) break;
          housekeeping();
        }
      },
      [](std::exception_ptr) {});
}

void BrokerCore::housekeeping() {
  const auto now = steadyMillis();
  for (const auto& connection : liveConnections()) {
    auto deadline = connection->closeDeadlineMs.load();
    if (deadline != 0 && now >= deadline) {
      connection->abort();
      continue;
    }
    // Silent for longer than its keep-alive allows (or, before CONNECT, the
    // connect timeout): closed [MQTT-3.1.2-24].
    auto limit = connection->idleLimitMs.load();
    if (limit != 0 && now - connection->lastActivityMs.load() >= limit) {
      if (connection->version() == ProtocolVersion::V5) {
        connection->requestClose(ReasonCode::KeepAliveTimeout);
        connection->idleLimitMs.store(0);
      } else {
        connection->abort();
      }
    }
  }
  auto ended = sessions.takeExpired(Session::Clock::now());
  for (const auto& session : ended) endSession(session);
  const auto clock = Message::Clock::now();
  publishDueWills(clock, ended);
  discardExpired(clock);
  if (options.sysTopics) publishSys();
  trimHeapAfterChurn();
}

void BrokerCore::trimHeapAfterChurn() {
  // A burst of connects or disconnects leaves the freed handshake and packet
  // buffers scattered between long-lived objects; once the number of
  // connections has moved a lot, the allocator gives those pages back.
  constexpr std::size_t kChurn = 256;
  std::size_t live = 0;
  {
    std::lock_guard lock(connectionsMutex_);
    live = connections_.size();
  }
  const std::size_t moved = live > connectionsAtTrim_ ? live - connectionsAtTrim_ : connectionsAtTrim_ - live;
  if (moved < kChurn) return;
  connectionsAtTrim_ = live;
  ::malloc_trim(0);
}

std::size_t BrokerCore::taskCount() {
  std::size_t connections = 0;
  {
    std::lock_guard lock(connectionsMutex_);
    connections = connections_.size();
  }
  // Every connection's task, the network threads and housekeeping.
  return connections + threadsOr(options.ioThreads, cores()) + 1;
}

void BrokerCore::publishSys() {
  const auto now = std::chrono::system_clock::now();
  const std::uint64_t connected = stats.clientsConnected.load();
  const std::uint64_t sessionCount = sessions.size();
  auto number = [](std::uint64_t value) { return std::to_string(value); };
  const std::pair<std::string_view, std::string> values[] = {
      {"version", std::string(brokerVersion())},
      {"time", number(unixSeconds(now))},
      {"uptime", number(static_cast<std::uint64_t>(
                     std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - started).count())))},
      {"started", number(unixSeconds(started))},
      {"load/bytes/received", number(stats.bytesReceived.load())},
      {"load/bytes/sent", number(stats.bytesSent.load())},
      {"clients/connected", number(connected)},
      {"clients/disconnected", number(sessionCount > connected ? sessionCount - connected : 0)},
      {"clients/maximum", number(stats.clientsMaximum.load())},
      {"clients/total", number(stats.clientsTotal.load())},
      {"packets/received", number(stats.packetsReceived.load())},
      {"packets/sent", number(stats.packetsSent.load())},
      {"messages/received", number(stats.messagesReceived.load())},
      {"messages/sent", number(stats.messagesSent.load())},
      {"messages/dropped", number(stats.messagesDropped.load())},
      {"messages/inflight", number(sessions.inflightTotal())},
      {"retained", number(retained.size())},
      {"subscriptions", number(subscriptions.size())},
      {"system/memory", number(residentBytes())},
      {"system/threads", number(taskCount())},
  };
  for (const auto& [name, text] : values) {
    auto message = std::make_shared<Message>();
    message->publish.topic = "$SYS/broker/" + std::string(name);
    message->publish.payload = Payload(text);
    message->publish.qos = QoS::AtMostOnce;
    message->publish.retain = true;
    stampExpiry(*message, options.maxMessageExpiry);
    route(message);
  }
}

void BrokerCore::close() {
  bool wasServing = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    wasServing = serving_;
    closing_ = true;
    for (auto& [id, listener] : listeners_) listener->stop();
  }
  if (wasServing) {
    for (const auto& connection : liveConnections()) connection->requestClose(ReasonCode::ServerShuttingDown);
    {
      std::unique_lock lock(connectionsMutex_);
      connectionsGone_.wait_for(lock, kCloseGrace, [this] { return connections_.empty(); });
    }
    for (;;) {
      for (const auto& connection : liveConnections()) connection->abort();
      std::unique_lock lock(connectionsMutex_);
      if (connectionsGone_.wait_for(lock, std::chrono::milliseconds(100), [this] { return connections_.empty(); }))
        break;
    }
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      {
        std::lock_guard lock(mutex_);
        for (auto& [id, listener] : listeners_) all = all && listener->stopped();
      }
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    asio::post(ioc, [this] {
      if (housekeepingTimer_) housekeepingTimer_->cancel();
    });
    ioc.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  hookPool.join();
  hooks.stopAll();
  {
    std::lock_guard lock(mutex_);
    listeners_.clear();
  }
  if (wasServing) log.info("Broker gestoppt");
}

// ---- Broker -------------------------------------------------------------------

Broker::Broker(base::Logger& log, BrokerOptions opts) : core_(std::make_shared<BrokerCore>(log, std::move(opts))) {}

Broker::~Broker() { core_->close(); }

asio::io_context& Broker::context() { return core_->ioc; }

const BrokerOptions& Broker::options() const { return core_->options; }

base::Status Broker::addHook(std::shared_ptr<Hook> hook) { return core_->addHook(std::move(hook)); }

base::Status Broker::addListener(std::string id, std::string address, std::shared_ptr<asio::ssl::context> tls) {
  return core_->addListener(std::move(id), std::move(address), std::move(tls));
}

std::uint16_t Broker::boundPort(std::string_view id) const { return core_->boundPort(id); }

base::Status Broker::serve() { return core_->serve(); }

void Broker::close() { core_->close(); }

}  // namespace mqtt
