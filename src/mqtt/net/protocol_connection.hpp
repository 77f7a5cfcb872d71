#pragma once

// The protocol side of a client connection: what each packet means, what is
// answered, and what the session, the hooks and the subscribers get. It knows
// nothing of sockets. The I/O side (connection.cpp) hands it the bytes it
// read and writes what it answers; the two meet in the few functions below
// marked as the I/O side's.
//
// Threads: everything here runs on the connection's strand, except the Peer
// functions that sessions and the broker call from any thread (enqueue,
// sendControl, requestClose, version), which the I/O side makes thread-safe.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "mqtt/core/broker_core.hpp"
#include "mqtt/protocol/packet_codec.hpp"
#include "mqtt/protocol/packet.hpp"
#include "mqtt/protocol/topic_alias.hpp"

namespace mqtt {

class ProtocolConnection : public ConnectionControl {
 public:
  ProtocolVersion version() const override { return version_; }
  // With an MQTT 5 DISCONNECT when the client speaks MQTT 5, then closes once
  // the queue is written, or after the grace period.
  void requestClose(ReasonCode reason) override;

 protected:
  ProtocolConnection(BrokerCore& core, ListenerStats& listenerStats, std::string listener, std::string remote,
                     bool tls);

  // How long a connection that was asked to close may take to flush its last
  // packets before it is cut.
  static constexpr std::int64_t kCloseGraceMs = 2000;

  // ---- the I/O side's: how the protocol answers ----

  // A reply to the input being handled (acknowledgements, CONNACK, SUBACK,
  // PINGRESP): written together with the other replies to the same read.
  virtual void reply(const Packet& packet) = 0;
  // Queues behind everything already queued; from this connection's own
  // strand, holding no lock.
  virtual void queueOwn(Outbound item) = 0;
  // This connection, as its session holds it.
  virtual std::shared_ptr<Peer> asPeer() = 0;

  // ---- what the I/O side calls ----

  enum class Step {
    Drained,  // every packet read so far is handled
    Wait,     // `frame` needs a coroutine: the connection's login or a publish hook
    Stop,     // the connection ends
  };
  // Handles the complete packets in `input` until one waits for a hook; that
  // one is left in `frame`, for handleWaitingFrame.
  Step handleInput(std::string_view& input, Frame& frame);
  // Handles a frame that waits for a hook; false ends the connection.
  boost::asio::awaitable<bool> handleWaitingFrame(const Frame& frame);
  // The reader has ended: publish the will if the client did not leave
  // cleanly, leave the session and let the writer flush and close.
  void finish();
  // Appends a queued item's wire form to `buffer`: encoded packets as they
  // are, a delivery encoded for this client (topic alias, size limit).
  void appendOutbound(Outbound& item, std::string& buffer);
  // Out of memory and the like: this connection ends, the broker goes on.
  void logFailure(const std::exception& e);
  // The first time the reader is held back for a client that does not read.
  void logHeldBack();

  BrokerCore& core_;
  ListenerStats& listenerStats_;
  FrameReader reader_;
  // Listener, remote address and, from CONNECT on, the client's identity.
  std::shared_ptr<ClientInfo> info_;
  ProtocolVersion version_ = ProtocolVersion::V311;
  std::atomic<bool> connected_{false};
  bool ending_ = false;   // no further packet is handled
  bool stopped_ = false;  // the I/O side has closed the socket

 private:
  bool waitsForHook(const Frame& frame) const;
  std::optional<Packet> decodeFrame(const Frame& frame);
  // Every packet but CONNECT and a PUBLISH that hooks take; false ends the
  // connection.
  bool handlePacket(Packet& packet);

  // CONNECT (handle_connect.cpp)
  boost::asio::awaitable<bool> handleConnect(Connect& connect);
  void refuseConnect(ReasonCode reason, const std::string& clientId, const std::optional<std::string>& username);

  // PUBLISH (handle_publish.cpp)
  enum class PublishCheck {
    Accept,   // goes on to the hooks and the subscribers
    Handled,  // answered already; the connection goes on
    Refused,  // the connection ends
  };
  PublishCheck checkPublish(Publish& publish);
  boost::asio::awaitable<bool> handlePublishWithHooks(Publish& publish);
  void acceptPublish(Publish& publish);
  void acknowledge(const Publish& publish, ReasonCode reason);
  void acknowledgeIds(QoS qos, std::uint16_t packetId, ReasonCode reason);

  // SUBSCRIBE, UNSUBSCRIBE (handle_subscribe.cpp)
  void handleSubscribe(const Subscribe& subscribe);
  void handleUnsubscribe(const Unsubscribe& unsubscribe);

  // DISCONNECT and errors
  // Counts a connection turned away before it was let in; once, as the
  // connection ends with it.
  void countRefusal(std::atomic<std::uint64_t> ListenerStats::*reason);
  bool handleDisconnect(const Disconnect& disconnect);
  void refuseInput(const DecodeError& error);
  void protocolError(ReasonCode reason, std::string text);
  void closeWith(ReasonCode reason);

  // Deliveries
  bool tooLargeForClient(std::size_t packetSize) const;
  std::optional<OutboundTopicAliases::Choice> useTopicAlias(Publish& publish);

  std::shared_ptr<Session> session_;
  std::unique_ptr<Will> will_;
  // The client's topic aliases for its publishes.
  std::unique_ptr<std::unordered_map<std::uint16_t, std::string>> aliases_;
  bool connecting_ = false;
  bool finished_ = false;
  std::uint32_t clientMaximumPacketSize_ = 0;  // 0: the client set no limit
  std::uint16_t clientTopicAliasMaximum_ = 0;  // 0: the client takes no topic aliases
  // The topic aliases towards the client, made on the first delivery that uses one.
  std::unique_ptr<OutboundTopicAliases> outboundAliases_;
};

// Packets the handlers build.
template <class Ack>
Ack ackPacket(std::uint16_t packetId, ReasonCode reason = ReasonCode::Success) {
  Ack ack;
  ack.packetId = packetId;
  ack.reason = reason;
  return ack;
}

inline Disconnect disconnectPacket(ReasonCode reason) {
  Disconnect packet;
  packet.reason = reason;
  return packet;
}

}  // namespace mqtt
