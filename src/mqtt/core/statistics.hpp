#pragma once

// The broker's counters for the statistics topics and the metrics: the
// broker's as a whole and each listener's. Counted from any thread, with
// base::countOne where a scrape reads them.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/metrics_text.hpp"

namespace mqtt {

// Counters for the statistics topics and the metrics.
struct BrokerStats {
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> packetsReceived{0};
  std::atomic<std::uint64_t> packetsSent{0};
  // Accepted publishes, by the QoS they were sent with.
  std::array<std::atomic<std::uint64_t>, 3> messagesReceived{};
  std::atomic<std::uint64_t> messagesSent{0};
  std::atomic<std::uint64_t> messagesDropped{0};
  // Of messagesDropped: those a subscriber's full queue could not take.
  std::atomic<std::uint64_t> queueLimitDrops{0};
  // PUBLISH packets (wills not counted) and subscription filters the hooks
  // did not allow.
  std::atomic<std::uint64_t> publishesNotAuthorized{0};
  std::atomic<std::uint64_t> subscriptionsNotAuthorized{0};
  std::atomic<std::uint64_t> clientsConnected{0};
  std::atomic<std::uint64_t> clientsMaximum{0};
  std::atomic<std::uint64_t> clientsTotal{0};
};

// Counters of one listener's connections.
struct ListenerStats {
  // Accepted sockets not yet closed.
  std::atomic<std::uint64_t> open{0};
  // Clients let in (CONNACK with success).
  std::atomic<std::uint64_t> accepted{0};
  // Connections turned away before they were let in: a wrong login, a
  // missing or foreign client certificate, a CONNECT (or what came instead)
  // that breaks the MQTT standard.
  std::atomic<std::uint64_t> refusedLogin{0};
  std::atomic<std::uint64_t> refusedCertificate{0};
  std::atomic<std::uint64_t> refusedProtocol{0};
  // Every failed TLS handshake, those for the certificate included.
  std::atomic<std::uint64_t> tlsHandshakeFailures{0};
};

// Every listener's counters by listener id.
class ListenerStatsTable {
 public:
  // The counters of the listener `id`, made on first use; they live as long
  // as the table, so connections may hold them beyond their listener.
  ListenerStats& of(const std::string& id);

  // Calls `visit(id, stats)` for every listener's counters, ordered by id.
  template <class Visit>
  void forEach(Visit&& visit) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, stats] : byID_) visit(id, *stats);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<ListenerStats>, std::less<>> byID_;
};

}  // namespace mqtt
