#include "mqtt/core/broker_core.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/net/run_blocking.hpp"

#include "mqtt/core/session.hpp"
#include "mqtt/protocol/topic.hpp"
#include "mqtt/core/version.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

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

}  // namespace

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- BrokerCore ---------------------------------------------------------------------

BrokerCore::BrokerCore(base::Logger& logger, BrokerOptions opts)
    : log_(logger),
      options_(std::move(opts)),
      // Blocking hooks (a store waiting for its disk) get more threads than
      // there are cores, so one slow call does not hold up every client.
      hookPool_(options_.hookThreads ? options_.hookThreads : 4 * cores()),
      sessions_(SessionLimits{options_.maxInflightMessages, options_.maxQueuedMessages}) {}

BrokerCore::~BrokerCore() { stopHooks(); }

boost::asio::awaitable<bool> BrokerCore::authenticate(const ClientInfo* client, const Connect& connect) {
  return base::net::runBlocking(hookPoolExecutor_, handBack_,
                                [this, client, &connect] { return hooks_.authenticate(*client, connect); });
}

boost::asio::awaitable<base::Result<Publish>> BrokerCore::publishThroughHooks(const ClientInfo* client,
                                                                              Publish& publish) {
  const auto& where = hooks_.publishExecutor() ? *hooks_.publishExecutor() : hookPoolExecutor_;
  return base::net::runBlocking(where, handBack_,
                                [this, client, &publish] { return hooks_.publish(*client, std::move(publish)); });
}

SessionStore::Opened BrokerCore::openSession(const std::string& clientId, bool cleanStart,
                                             std::shared_ptr<ClientLink> peer, std::shared_ptr<const ClientInfo> info) {
  auto opened = sessions_.open(clientId, cleanStart, std::move(peer), std::move(info));
  if (opened.replaced) endSession(opened.replaced);
  return opened;
}

void BrokerCore::endSessionIfOffline(const std::shared_ptr<Session>& session) {
  if (sessions_.removeIfOffline(session)) endSession(session);
}

bool BrokerCore::subscribe(const std::shared_ptr<Session>& session, const std::string& filter,
                           const Subscription& subscription) {
  const bool fresh = subscriptions_.add(filter, session, subscription);
  session->rememberFilter(filter);
  // Taken over by a clean start meanwhile: endSession has removed the
  // filters it knew, and this one must not stay behind either.
  if (session->discarded()) subscriptions_.remove(filter, session.get());
  return fresh;
}

bool BrokerCore::unsubscribe(const std::shared_ptr<Session>& session, const std::string& filter) {
  const bool existed = subscriptions_.remove(filter, session.get());
  session->forgetFilter(filter);
  return existed;
}

void BrokerCore::route(const MessagePtr& message) {
  if (message->publish.retain && options_.retainAvailable) retained_.apply(message);
  forward(message);
}

void BrokerCore::forward(const MessagePtr& message) {
  auto recipients = subscriptions_.recipients(message->publish.topic, message->origin);
  for (auto& r : recipients) {
    auto info = r.session->clientInfo();
    if (info && !hooks_.allowed(*info, message->publish.topic, false)) continue;
    // Deliveries for a subscription carry RETAIN 0 unless the subscriber asked
    // for it as published [MQTT-3.3.1-12] [MQTT-3.3.1-13].
    bool retain = r.retainAsPublished && message->publish.retain;
    QoS qos = std::min(r.qos, message->publish.qos);
    if (!r.session->deliver(message, qos, retain, std::move(r.subscriptionIds))) noteDropped(*r.session);
  }
}

void BrokerCore::noteDropped(Session& session) {
  ++stats_.messagesDropped;
  base::countOne(stats_.queueLimitDrops);
  // Logged once for each run of drops, not for every message.
  if (session.takeOverflowNotice())
    log_.warn("Warteschlange voll, Nachrichten verworfen",
             {{"client", session.clientId()}, {"limit", options_.maxQueuedMessages}});
}

void BrokerCore::sendRetained(const std::shared_ptr<Session>& session, const std::string& filter,
                                const Subscription& subscription) {
  auto info = session->clientInfo();
  for (const auto& message : retained_.matching(filter)) {
    if (info && !hooks_.allowed(*info, message->publish.topic, false)) continue;
    std::vector<std::uint32_t> ids;
    if (subscription.identifier) ids.push_back(*subscription.identifier);
    // Sent because of a new subscription: RETAIN set [MQTT-3.3.1-8].
    QoS qos = std::min(subscription.options.qos, message->publish.qos);
    if (!session->deliver(message, qos, true, std::move(ids))) noteDropped(*session);
  }
}

void BrokerCore::endSession(const std::shared_ptr<Session>& session) {
  session->discard();
  for (const auto& filter : session->filters()) subscriptions_.remove(filter, session.get());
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
  if (isSysTopic(will.topic) || !hooks_.allowed(client, will.topic, true)) return;
  auto message = std::make_shared<Message>();
  message->publish.topic = std::move(will.topic);
  message->publish.payload = std::move(will.payload);
  message->publish.qos = will.qos;
  message->publish.retain = will.retain;
  message->publish.properties = willMessageProperties(will.properties);
  message->origin = client.id;
  // The Message Expiry Interval of a will counts from its publication.
  stampExpiry(*message, options_.maxMessageExpiry);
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
  for (const auto& session : sessions_.all()) dropped += session->discardExpired(now);
  retained_.removeExpired(now);
  stats_.messagesDropped += dropped;
}

ListenerStats& BrokerCore::listenerStats(const std::string& id) {
  std::lock_guard lock(listenerStatsMutex_);
  auto& slot = listenerStats_[id];
  if (!slot) slot = std::make_unique<ListenerStats>();
  return *slot;
}

std::string BrokerCore::assignClientId() {
  auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                     started_.time_since_epoch())
                     .count();
  char text[48];
  std::snprintf(text, sizeof text, "rovelog-%llx-%llx", static_cast<unsigned long long>(started),
                static_cast<unsigned long long>(++clientIdCounter_));
  return text;
}

void BrokerCore::addConnection(const std::shared_ptr<ClientLink>& connection) {
  std::lock_guard lock(connectionsMutex_);
  connections_.emplace(connection.get(), connection);
}

void BrokerCore::removeConnection(const ClientLink* connection) {
  std::lock_guard lock(connectionsMutex_);
  connections_.erase(connection);
  if (connections_.empty()) connectionsGone_.notify_all();
}

std::vector<std::shared_ptr<ClientLink>> BrokerCore::liveConnections() {
  std::vector<std::shared_ptr<ClientLink>> live;
  std::lock_guard lock(connectionsMutex_);
  live.reserve(connections_.size());
  for (auto& [raw, weak] : connections_) {
    if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  return live;
}

base::Status BrokerCore::addHook(std::shared_ptr<Hook> hook) {
  if (!hook) return base::fail("Hook fehlt");
  if (auto status = hook->init(); !status) {
    return base::fail(base::Error::wrap("Hook " + std::string(hook->id()) + ": " + status.error().message,
                                        status.error()));
  }
  std::string id(hook->id());
  hooks_.add(std::move(hook));
  log_.info("Hook hinzugefügt", {{"hook", id}});
  return {};
}

void BrokerCore::startHousekeeping(unsigned threads) {
  networkThreads_ = threads;
  housekeepingTimer_.emplace(ioc_);
  asio::co_spawn(
      ioc_,
      [this]() -> asio::awaitable<void> {
        while (!closing_) {
          housekeepingTimer_->expires_after(options_.housekeepingInterval);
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
    auto deadline = connection->clocks().closeDeadlineMs.load();
    if (deadline != 0 && now >= deadline) {
      connection->abort();
      continue;
    }
    // Silent for longer than its keep-alive allows (or, before CONNECT, the
    // connect timeout): closed [MQTT-3.1.2-24].
    auto limit = connection->clocks().idleLimitMs.load();
    if (limit != 0 && now - connection->clocks().lastActivityMs.load() >= limit) {
      if (connection->version() == ProtocolVersion::V5) {
        connection->requestClose(ReasonCode::KeepAliveTimeout);
        connection->clocks().idleLimitMs.store(0);
      } else {
        connection->abort();
      }
    }
  }
  auto ended = sessions_.takeExpired(Session::Clock::now());
  for (const auto& session : ended) endSession(session);
  const auto clock = Message::Clock::now();
  publishDueWills(clock, ended);
  discardExpired(clock);
  if (options_.sysTopics) publishSys();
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

std::size_t BrokerCore::connectionCount() {
  std::lock_guard lock(connectionsMutex_);
  return connections_.size();
}

void BrokerCore::publishSys() {
  const auto now = std::chrono::system_clock::now();
  const std::uint64_t connected = stats_.clientsConnected.load();
  const std::uint64_t sessionCount = sessions_.size();
  std::uint64_t received = 0;
  for (const auto& byQoS : stats_.messagesReceived) received += byQoS.load();
  auto number = [](std::uint64_t value) { return std::to_string(value); };
  const std::pair<std::string_view, std::string> values[] = {
      {"version", std::string(brokerVersion())},
      {"time", number(unixSeconds(now))},
      {"uptime", number(static_cast<std::uint64_t>(std::max<std::int64_t>(
                     0, std::chrono::duration_cast<std::chrono::seconds>(now - started_).count())))},
      {"started", number(unixSeconds(started_))},
      {"load/bytes/received", number(stats_.bytesReceived.load())},
      {"load/bytes/sent", number(stats_.bytesSent.load())},
      {"clients/connected", number(connected)},
      {"clients/disconnected", number(sessionCount > connected ? sessionCount - connected : 0)},
      {"clients/maximum", number(stats_.clientsMaximum.load())},
      {"clients/total", number(stats_.clientsTotal.load())},
      {"packets/received", number(stats_.packetsReceived.load())},
      {"packets/sent", number(stats_.packetsSent.load())},
      {"messages/received", number(received)},
      {"messages/sent", number(stats_.messagesSent.load())},
      {"messages/dropped", number(stats_.messagesDropped.load())},
      {"messages/inflight", number(sessions_.inflightTotal())},
      {"retained", number(retained_.size())},
      {"subscriptions", number(subscriptions_.size())},
      {"system/memory", number(residentBytes())},
      // Every connection's task, the network threads and housekeeping.
      {"system/threads", number(connectionCount() + networkThreads_ + 1)},
  };
  for (const auto& [name, text] : values) {
    auto message = std::make_shared<Message>();
    message->publish.topic = "$SYS/broker/" + std::string(name);
    message->publish.payload = Payload(text);
    message->publish.qos = QoS::AtMostOnce;
    message->publish.retain = true;
    stampExpiry(*message, options_.maxMessageExpiry);
    route(message);
  }
}

void BrokerCore::closeConnections(std::chrono::steady_clock::duration grace) {
  for (const auto& connection : liveConnections()) connection->requestClose(ReasonCode::ServerShuttingDown);
  {
    std::unique_lock lock(connectionsMutex_);
    connectionsGone_.wait_for(lock, grace, [this] { return connections_.empty(); });
  }
  for (;;) {
    for (const auto& connection : liveConnections()) connection->abort();
    std::unique_lock lock(connectionsMutex_);
    if (connectionsGone_.wait_for(lock, std::chrono::milliseconds(100), [this] { return connections_.empty(); }))
      break;
  }
}

void BrokerCore::stopHousekeeping() {
  asio::post(ioc_, [this] {
    if (housekeepingTimer_) housekeepingTimer_->cancel();
  });
}

void BrokerCore::stopHooks() {
  if (hooksStopped_.exchange(true)) return;
  hookPool_.join();
  hooks_.stopAll();
}

}  // namespace mqtt
