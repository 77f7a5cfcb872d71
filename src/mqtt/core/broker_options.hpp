#pragma once

// The broker's settings, as the application passes them in.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "mqtt/protocol/packet_codec.hpp"

namespace mqtt {

// Every value clients can observe, with the production defaults. Test-only
// knobs are marked as such; production code leaves them alone.
struct BrokerOptions {
  // Highest QoS granted to subscriptions and accepted from publishers.
  std::uint8_t maximumQoS = 2;
  bool retainAvailable = true;
  bool wildcardSubscriptionAvailable = true;
  bool sharedSubscriptionAvailable = true;
  bool subscriptionIdentifiersAvailable = true;
  // Receive Maximum announced to MQTT 5 clients (inbound QoS 1/2 in flight).
  std::uint16_t receiveMaximum = 1024;
  // QoS 1 and 2 messages in flight towards one client.
  std::size_t maxInflightMessages = 8192;
  // Packets queued for one client (while it is offline, or beyond its in-flight window).
  std::size_t maxQueuedMessages = 8192;
  // Bytes of QoS 0 messages (payload and topic) queued for one connected
  // client: past either limit its further QoS 0 messages are dropped, so a
  // subscriber that stops reading cannot hold a flood of large messages.
  std::size_t maxQueuedQoS0Bytes = 8 * 1024 * 1024;
  // Bytes waiting to be written to one connection (replies and deliveries of
  // every QoS): past this the broker stops reading the connection until the
  // backlog has drained below half of it, so a client that sends without
  // reading its answers cannot make the broker buffer them without end.
  std::size_t maxOutboundBytes = 1024 * 1024;
  // 0 means no limit of ours; a client's own Maximum Packet Size is still honoured.
  std::uint32_t maximumPacketSize = 0;
  std::uint16_t topicAliasMaximum = 65535;
  // Cap on the session expiry interval a client asks for, in seconds.
  std::uint32_t maxSessionExpiry = 4294967295u;
  // Messages expire at the latest this long after the broker received them.
  std::chrono::seconds maxMessageExpiry{86400};
  // Network buffer sizes per client and direction.
  std::size_t readBufferSize = 2048;
  std::size_t writeBufferSize = 2048;

  // A connection that has not completed its TLS handshake, or has not sent
  // CONNECT, within this time is closed.
  std::chrono::seconds connectTimeout{10};
  // A CONNECT larger than this is refused before it is buffered (room for a
  // will of the largest topic and payload the protocol allows).
  std::uint32_t maxConnectPacketSize = kDefaultMaxConnectLength;

  // Network threads; 0 means one per core.
  unsigned ioThreads = 0;
  // Threads for blocking hook work (authentication, and on-publish unless a
  // publish hook names an executor of its own); 0 means a default that keeps a
  // few slow hooks from starving the others.
  unsigned hookThreads = 0;

  // How often housekeeping runs (keep-alive, timeouts, expiry, delayed wills,
  // $SYS). Test-only: production keeps one second.
  std::chrono::milliseconds housekeepingInterval{1000};
  // Publish $SYS statistics.
  bool sysTopics = true;
};

}  // namespace mqtt
