#pragma once

// The state the broker keeps for one client identifier, across connections:
// its subscriptions, outbound QoS 1/2 messages in flight and queued, and the
// packet ids of inbound QoS 2 messages awaiting PUBREL.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "mqtt/core/hook.hpp"
#include "mqtt/core/client_link.hpp"

namespace mqtt {

struct SessionLimits {
  std::size_t maxInflight = 8192;
  std::size_t maxQueued = 8192;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  // The session expiry interval that means "never expires".
  static constexpr std::uint32_t kNeverExpires = 0xFFFFFFFFu;

  Session(std::string clientID, SessionLimits limits);

  const std::string& clientID() const { return clientID_; }

  // Makes `peer` the session's connection. Until ready() the session queues
  // QoS 1/2 messages and drops QoS 0, so nothing overtakes the CONNACK.
  // Returns the connection it replaces, if any.
  std::shared_ptr<ClientLink> claim(std::shared_ptr<ClientLink> peer, std::shared_ptr<const ClientInfo> info);
  // After the CONNACK was queued: resends what is in flight (PUBLISH with DUP,
  // or PUBREL) in its order [MQTT-4.4.0-1], then fills the window from the
  // queue. `sendQuota` is the client's Receive Maximum.
  void ready(const ClientLink* peer, std::size_t sendQuota);
  // The connection ended. Returns true when `peer` owned the session (which is
  // offline now); false when another connection has taken it over.
  bool detach(const ClientLink* peer);
  bool online() const;

  // Queues a message for the client: sent now when it is connected and the
  // window allows, queued for later at QoS 1/2, dropped at QoS 0 while offline.
  // Returns false when it was dropped because the queue is full.
  bool deliver(const MessagePtr& message, QoS qos, bool retain, std::vector<std::uint32_t> subscriptionIDs);
  // True once for each run of messages dropped because the queue was full, so
  // that the drop is logged once and not per message.
  bool takeOverflowNotice();

  // Drops queued and in-flight messages that have expired (a PUBREL awaiting
  // its PUBCOMP carries no message and stays). Returns how many.
  std::size_t discardExpired(Message::Clock::time_point now);
  // An outbound QoS 1/2 message the connection could not send (too large for
  // the client) counts as delivered: it leaves the window [MQTT-3.1.2-25].
  void completeUnsent(const ClientLink* peer, std::uint16_t packetID);

  // Outbound acknowledgements from the client; false for an unknown packet id.
  // With `completed`, the acknowledged message is put there.
  bool onPuback(const ClientLink* peer, std::uint16_t packetID, MessagePtr* completed = nullptr);
  enum class PubrecOutcome { Release, Ended, Unknown };
  // Release: the PUBREL is to be sent; Ended: a refusing PUBREC ended the
  // exchange; Unknown: no such message in flight.
  PubrecOutcome onPubrec(const ClientLink* peer, std::uint16_t packetID, bool refused);
  bool onPubcomp(const ClientLink* peer, std::uint16_t packetID);

  // Inbound QoS 2: true when a message with this packet id was handled and
  // its PUBREL is still awaited (a resent PUBLISH is then a duplicate), false
  // when the id is free (the message is new).
  bool isInboundQoS2Pending(std::uint16_t packetID) const;
  std::size_t inboundQoS2Count() const;
  void addInboundQoS2(std::uint16_t packetID);
  bool releaseInboundQoS2(std::uint16_t packetID);

  // The filters the session is subscribed to, so they can be removed with it.
  void rememberFilter(const std::string& filter);
  void forgetFilter(const std::string& filter);
  std::vector<std::string> filters() const;

  void setExpiryInterval(std::uint32_t seconds);
  std::uint32_t expiryInterval() const;
  // True once the session is offline and its expiry interval has passed.
  bool expired(Clock::time_point now) const;

  // Set when the session was replaced or removed; it then takes no messages.
  void discard();
  bool discarded() const;

  std::shared_ptr<const ClientInfo> clientInfo() const;
  std::size_t inflightCount() const;
  std::size_t queuedCount() const;

 private:
  struct Inflight {
    OutgoingPublish publish;
    bool released = false;  // PUBREC received, PUBREL sent, PUBCOMP awaited
  };
  struct Queued {
    MessagePtr message;
    QoS qos;
    bool retain;
    std::vector<std::uint32_t> subscriptionIDs;
  };

  // Outbound QoS 1/2 state, made on the first such message: most trackers
  // only publish, and an idle session should cost little.
  struct OutboundQoSState {
    std::uint16_t lastPacketID = 0;
    bool overflowing = false;     // dropping since the queue was last below its limit
    bool overflowNotice = false;  // a drop not yet reported
    std::size_t queuedCount = 0;
    std::list<Inflight> inflight;  // in the order sent
    std::list<Queued> queue;
    std::unordered_set<std::uint16_t> usedPacketIDs;
  };

  OutboundQoSState& outboundLocked();
  std::uint16_t nextPacketIDLocked();
  void sendFromQueueLocked();
  bool ownedBy(const ClientLink* peer) const { return peer_ && peer_.get() == peer; }
  using InflightIt = std::list<Inflight>::iterator;
  // Finds the in-flight entry for `packetId`.
  bool findInflightLocked(std::uint16_t packetID, InflightIt& at);
  void eraseInflightLocked(InflightIt at);

  const std::string clientID_;
  const SessionLimits limits_;
  mutable std::mutex mutex_;
  std::shared_ptr<ClientLink> peer_;
  std::shared_ptr<const ClientInfo> info_;
  bool ready_ = false;
  bool discarded_ = false;
  std::uint32_t expiryInterval_ = 0;
  std::size_t sendQuota_ = 0;
  std::unique_ptr<OutboundQoSState> out_;
  std::unique_ptr<std::unordered_set<std::uint16_t>> inboundQoS2_;  // made on the first inbound QoS 2 message
  std::unique_ptr<std::set<std::string>> filters_;  // made on the first subscription
  Clock::time_point offlineSince_{};
};

}  // namespace mqtt
