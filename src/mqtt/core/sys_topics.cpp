/*
 * Turns the broker's counters and the sizes of its stores into text and routes each value as a
 * retained message. values() only reads, from the objects the constructor was given by reference,
 * which must therefore outlive this one; publish() wraps what it returns into messages. The
 * counters are loaded one after another while other threads may change them, so a set of values is
 * no exact snapshot.
 */
#include "mqtt/core/sys_topics.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "mqtt/core/version.hpp"

namespace mqtt {

namespace {

// Resident memory of this process in bytes; 0 when it cannot be read.
std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, both counted in pages.
  if (!(statm >> size >> resident)) return 0;
  // With pages of 4096 bytes, 2500 resident pages give 10240000; the same page size is assumed
  // when the system reports none.
  long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// Cuts fractions off, so 12.9 seconds after the epoch gives 12. The time must not lie before the
// epoch, since the result is unsigned.
std::uint64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

SysTopics::SysTopics(const BrokerStats& stats, const SessionStore& sessions, const RetainedStore& retained,
                     const SubscriptionIndex& subscriptions, const ConnectionRegistry& connections, Router& router,
                     std::chrono::system_clock::time_point started, std::chrono::seconds maxMessageExpiry)
    : stats_(stats),
      sessions_(sessions),
      retained_(retained),
      subscriptions_(subscriptions),
      connections_(connections),
      router_(router),
      started_(started),
      maxMessageExpiry_(maxMessageExpiry) {}

SysTopics::Values SysTopics::values(std::chrono::system_clock::time_point now, unsigned networkThreads) const {
  // Loaded once, so that the connected and disconnected values agree: 10 sessions with 7 connected
  // leave 3. The session count is read separately and may be the smaller one; the result is then 0
  // instead of wrapping round.
  const std::uint64_t connected = stats_.clientsConnected.load();
  const std::uint64_t sessionCount = sessions_.size();
  std::uint64_t received = 0;
  for (const auto& byQoS : stats_.messagesReceived) received += byQoS.load();
  // The number of rows must equal kValueCount: more do not compile, fewer leave values with an
  // empty name that publish() would still send. Uptime is held at 0 should the system clock be set
  // back before the start.
  return {{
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
      {"system/threads", number(connections_.count() + networkThreads + 1)},
  }};
}

void SysTopics::publish(unsigned networkThreads) {
  // The whole set is computed before the first message is routed, so routing cannot alter values
  // of the same round.
  for (auto& [name, text] : values(std::chrono::system_clock::now(), networkThreads)) {
    auto message = std::make_shared<Message>();
    message->publish.topic = "$SYS/broker/" + std::string(name);
    message->publish.payload = Payload(std::move(text));
    message->publish.qos = QoS::AtMostOnce;
    message->publish.retain = true;
    stampExpiry(*message, maxMessageExpiry_);
    router_.route(message);
  }
}

}  // namespace mqtt
