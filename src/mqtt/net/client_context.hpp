#pragma once

// The protocol side of a client connection: what each packet means, what is
// answered, and what the session, the hooks and the subscribers get. It knows
// nothing of sockets. The connection (connection.cpp) owns a ClientContext,
// hands it what it read (client_input.hpp) and writes what it answers; the
// handlers (handle_*.cpp, one per packet type) answer through the narrow
// ConnectionOutput the connection passes in.
//
// Threads: all of it runs on the connection's strand.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "mqtt/core/broker_core.hpp"
#include "mqtt/protocol/packet.hpp"
#include "mqtt/protocol/packet_codec.hpp"
#include "mqtt/protocol/topic_alias.hpp"

namespace mqtt {

// What the protocol side asks of its connection: everything the core's parts
// may do with it, and the answers of the packet being handled. One interface
// over the other, so that a connection carries one table of virtual
// functions and the context one reference to it.
class ConnectionOutput : public ClientLink {
 public:
  // A reply to the input being handled (acknowledgements, CONNACK, SUBACK,
  // PINGRESP): written together with the other replies to the same read.
  virtual void reply(const Packet& packet) = 0;
  // Encoded bytes, queued behind everything already queued.
  virtual void queueBytes(std::string bytes) = 0;
  // Closes once what is queued is written, with `lastPacket` (may be empty)
  // as the last bytes; `linger` as OutboundQueue::close.
  virtual void closeAfter(std::string lastPacket, bool linger) = 0;
  // The connection as its session and the core hold it.
  virtual std::shared_ptr<ClientLink> link() = 0;

 protected:
  ~ConnectionOutput() = default;
};

// How long a connection that was asked to close may take to flush its last
// packets before it is cut.
inline constexpr std::int64_t kCloseGraceMs = 2000;

// The state of one client's protocol exchange.
struct ClientContext {
  ClientContext(BrokerCore& core, ListenerStats& listenerStats, ConnectionOutput& out, std::string listener,
                std::string remote, bool tls);

  BrokerCore& core;
  ListenerStats& listenerStats;
  ConnectionOutput& out;
  LinkClocks clocks;
  FrameReader reader;
  // Listener, remote address and, from CONNECT on, the client's identity.
  std::shared_ptr<ClientInfo> info;
  ProtocolVersion version = ProtocolVersion::V311;
  std::atomic<bool> connected{false};
  bool connecting = false;
  bool ending = false;    // no further packet is handled
  bool stopped = false;   // the connection has closed its socket
  bool finished = false;  // finishClient ran

  std::shared_ptr<Session> session;
  std::unique_ptr<Will> will;
  // The client's topic aliases for its publishes.
  std::unique_ptr<std::unordered_map<std::uint16_t, std::string>> aliases;
  std::uint32_t clientMaximumPacketSize = 0;  // 0: the client set no limit
  std::uint16_t clientTopicAliasMaximum = 0;  // 0: the client takes no topic aliases
  // The topic aliases towards the client, made on the first delivery that uses one.
  std::unique_ptr<OutboundTopicAliases> outboundAliases;

  // This connection, as sessions know it.
  const ClientLink* self() const { return &out; }
  bool v5() const { return version == ProtocolVersion::V5; }
  // The client id for the logs, "-" before CONNECT.
  std::string logID() const { return info->id.empty() ? std::string("-") : info->id; }
};

// Packets the handlers build.
template <class Ack>
Ack ackPacket(std::uint16_t packetID, ReasonCode reason = ReasonCode::Success) {
  Ack ack;
  ack.packetID = packetID;
  ack.reason = reason;
  return ack;
}

inline Disconnect disconnectPacket(ReasonCode reason) {
  Disconnect packet;
  packet.reason = reason;
  return packet;
}

}  // namespace mqtt
