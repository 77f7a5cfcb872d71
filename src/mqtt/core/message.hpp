#pragma once

// An application message as the broker routes it: accepted once, then shared
// (never copied) by every subscriber's queue, the retained store and the
// in-flight windows.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mqtt/protocol/packet.hpp"

namespace mqtt {

struct Message {
  using Clock = std::chrono::steady_clock;

  // Topic resolved, QoS and retain flag as published; packet id, DUP flag and
  // topic alias are per delivery and not kept here.
  Publish publish;
  // Client identifier of the publisher; empty for the broker's own messages.
  std::string origin;
  Clock::time_point received = Clock::now();
  // Set on a broker's own message whose completed QoS 1 deliveries the
  // Delivered hooks hear of; 0 for every other message.
  std::uint64_t tag = 0;
  // The publisher's Message Expiry Interval or the broker's cap, whichever
  // ends sooner; see stampExpiry().
  Clock::time_point expires = Clock::time_point::max();

  bool expired(Clock::time_point now) const { return now >= expires; }
  // What a subscriber is told of the expiry interval: the publisher's
  // interval less the time the message has waited here, rounded up, at least 1
  // [MQTT-3.3.2-6]. Nothing when the publisher set no interval.
  std::optional<std::uint32_t> remainingExpiry(Clock::time_point now) const;
};

// Sets `received` to now and `expires` from the publisher's interval, capped
// at `cap` after receipt; a message without an interval expires after `cap`.
void stampExpiry(Message& message, std::chrono::seconds cap);
using MessagePtr = std::shared_ptr<const Message>;

// A PUBLISH to be written to one subscriber.
struct OutgoingPublish {
  MessagePtr message;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  bool dup = false;
  std::uint16_t packetID = 0;
  std::vector<std::uint32_t> subscriptionIDs;
};

// Written after everything queued before it; then the connection is closed.
struct CloseAfterFlush {};

// One entry of a connection's outbound queue: an encoded control packet, a
// publish (encoded when it is written) or the close marker.
using Outbound = std::variant<std::string, OutgoingPublish, CloseAfterFlush>;

}  // namespace mqtt
