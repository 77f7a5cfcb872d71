#pragma once

// A client connection: it reads, hands what it read to the protocol side
// (client_input.hpp) and writes what its OutboundQueue lets out. What the
// bytes mean is the protocol side's; the connection only moves them.
// Reading and the linger are in connection_reader.hpp, writing in
// connection_writer.hpp; connection.cpp makes the two kinds (TCP, TLS).
//
// Reading. An idle connection holds no coroutine, only a wait for its socket
// to become readable. Then readBurst reads what is there and hands it to the
// protocol side on the same thread; only a packet that waits for a hook
// (CONNECT, a PUBLISH for the store) continues in a short coroutine.
//
// Writing. outbound_queue.hpp says which of its four paths a packet takes
// (cork, direct write, queue, writer) and when the reader is held back; the
// connection does the writes it asks for.
//
// Closing. A DISCONNECT with a reason code is the last packet the broker sends
// [MQTT-3.14.4-1]. A client may still be sending when it goes out; closing the
// socket on unread input would answer with a reset, and the client could lose
// the DISCONNECT unread. So after it the connection lingers: it reads and
// drops what still arrives, until the client closes or kLinger has passed,
// and only then closes [MQTT-3.14.4-2].
//
// Threads: everything but the ClientLink functions runs on the connection's
// strand (its socket's executor).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/net/client_context.hpp"
#include "mqtt/net/client_ending.hpp"
#include "mqtt/net/client_input.hpp"
#include "mqtt/net/outbound_queue.hpp"
#include "mqtt/net/transport.hpp"

namespace mqtt {

// Reads in a row after which the reader lets other work on its thread run.
inline constexpr unsigned kReadsBeforeYield = 16;

// How long the connection reads and drops input after its DISCONNECT before
// it closes; within the close grace period (kCloseGraceMs).
inline constexpr auto kLinger = std::chrono::seconds(1);

inline OutboundLimits outboundLimits(const BrokerOptions& options) {
  const auto bounded = [](std::size_t limit) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(limit, std::numeric_limits<std::uint32_t>::max()));
  };
  return {.maxQueuedMessages = bounded(options.maxQueuedMessages),
          .maxQueuedQoS0Bytes = bounded(options.maxQueuedQoS0Bytes),
          .maxOutboundBytes = bounded(options.maxOutboundBytes)};
}

template <class Transport>
class Connection final : public ConnectionOutput, public std::enable_shared_from_this<Connection<Transport>> {
 public:
  Connection(BrokerCore& core, Transport transport, ListenerStats& stats, std::string listener, std::string remote)
      : transport_(std::move(transport)),
        queue_(outboundLimits(core.options())),
        client_(core, stats, *this, std::move(listener), std::move(remote), transport_.isTLS()) {}

  ~Connection() {
    client_.core.removeConnection(this);
    client_.listenerStats.open.fetch_sub(1, std::memory_order_relaxed);
  }

  void start() {
    base::countOne(client_.listenerStats.open);
    client_.clocks.lastActivityMs = steadyMillis();
    client_.clocks.idleLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(client_.core.options().connectTimeout).count();
    auto self = this->shared_from_this();
    client_.core.addConnection(self);
    boost::asio::co_spawn(executor(), handshakeThenRead(self), [](std::exception_ptr) {});
  }

  // ---- ClientLink: sessions, housekeeping and close() (any thread) ----

  // The writer runs only while something is queued: an idle connection holds
  // neither its coroutine nor a write buffer.
  void enqueue(Outbound item) override {
    if (std::holds_alternative<CloseAfterFlush>(item)) {
      if (queue_.close({}, false)) startWriter(false);
      return;
    }
    push(std::move(item), false);
  }

  void sendControl(const Packet& packet) override {
    std::string bytes;
    if (!encode(packet, client_.version, bytes)) return;
    ++client_.core.stats().packetsSent;
    push(std::move(bytes), false);
  }

  // With an MQTT 5 DISCONNECT when the client speaks MQTT 5, then closes once
  // the queue is written, or after the grace period.
  void requestClose(ReasonCode reason) override {
    std::string bytes;
    if (client_.connected.load() && client_.version == ProtocolVersion::V5) {
      if (encode(disconnectPacket(reason), client_.version, bytes)) {
        ++client_.core.stats().packetsSent;
      } else {
        bytes.clear();
      }
    }
    const bool linger = !bytes.empty();
    if (queue_.close(std::move(bytes), linger)) startWriter(false);
    client_.clocks.closeDeadlineMs.store(steadyMillis() + kCloseGraceMs);
  }

  ProtocolVersion version() const override { return client_.version; }

  void abort() override {
    boost::asio::post(executor(), [self = this->shared_from_this()] { self->stop(); });
  }

  LinkClocks& clocks() override { return client_.clocks; }

  void closeIf(std::shared_ptr<const CloseOrder> order) override {
    boost::asio::post(executor(), [self = this->shared_from_this(), order = std::move(order)] {
      auto& client = self->client_;
      if (client.stopped || client.ending || !order->matches(*client.info)) return;
      logOrderedClose(client, order->why);
      closeWith(client, order->reason);
    });
  }

  // ---- ConnectionOutput: the protocol side's answers (own strand) ----

  void reply(const Packet& packet) override {
    std::string bytes;
    if (!encode(packet, client_.version, bytes)) return;
    ++client_.core.stats().packetsSent;
    if (auto now = queue_.reply(std::move(bytes))) writeDirect(std::move(*now));
  }

  void queueBytes(std::string bytes) override { push(std::move(bytes), true); }

  void closeAfter(std::string lastPacket, bool linger) override {
    if (queue_.close(std::move(lastPacket), linger)) startWriter(true);
  }

  std::shared_ptr<ClientLink> link() override { return this->shared_from_this(); }

 private:
  using Self = std::shared_ptr<Connection>;

  // What reads the socket.
  enum class Reader : std::uint8_t {
    Packets,     // reads and handles packets (or waits for input, a hook, the writer)
    Discarding,  // the linger: reads and drops
    Ended,       // nothing reads
  };

  // What was read and not yet handled; the buffer lives only while there is
  // something to read.
  struct Input {
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    std::string_view pending;
  };

  auto executor() { return transport_.socket().get_executor(); }
  bool handlingPackets() const { return reader_ == Reader::Packets && !client_.stopped && !client_.ending; }

  // ---- reading (connection_reader.hpp) ----

  boost::asio::awaitable<void> handshakeThenRead(Self self);
  void awaitInput(Self self);
  void readBurst(Self self);
  boost::asio::awaitable<void> continueWaiting(Self self, Input input, Frame frame);
  void endReading(Self self);
  bool holdBackInput();
  void resumeInput();

  // ---- the linger (connection_reader.hpp) ----

  void closeWritten(bool linger);
  void discardInput(Self self);
  enum class Discarded : std::uint8_t { All, More, Closed };
  Discarded discardReadable();

  // ---- writing (connection_writer.hpp) ----

  void push(Outbound item, bool ownStrand);
  void startWriter(bool ownStrand);
  void writeDirect(std::string bytes);
  boost::asio::awaitable<void> writeLoop(Self self);
  boost::asio::awaitable<bool> flush(std::string& buffer);
  void stop();

  Transport transport_;
  OutboundQueue queue_;
  ClientContext client_;
  Reader reader_ = Reader::Packets;
  std::unique_ptr<boost::asio::steady_timer> lingerTimer_;  // made when the linger begins
};

}  // namespace mqtt
