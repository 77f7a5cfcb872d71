#pragma once

// What the broker core sees of a client connection: where a session delivers
// to, and what housekeeping and close() need. The network side (mqtt/net)
// implements it; the core never sees sockets.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mqtt/core/hook.hpp"
#include "mqtt/core/message.hpp"
#include "mqtt/protocol/packet.hpp"

namespace mqtt {

// The clocks housekeeping reads, in milliseconds on the steady clock
// (steadyMillis). Plain data the connection owns; any thread.
struct LinkClocks {
  // The last packet (or the accept before CONNECT).
  std::atomic<std::int64_t> lastActivityMs{0};
  // The silence after which the connection is dropped (0: never).
  std::atomic<std::int64_t> idleLimitMs{0};
  // Set when the connection was asked to close: past it, it is cut.
  std::atomic<std::int64_t> closeDeadlineMs{0};
};

// Which connections to close, and how: those whose client `matches` close
// with `reason` (an MQTT 5 client gets a DISCONNECT carrying it), each logged
// with `why` as its message.
struct CloseOrder {
  std::function<bool(const ClientInfo&)> matches;
  ReasonCode reason = ReasonCode::AdministrativeAction;
  std::string why;
};

// A client's connection as sessions and housekeeping use it. Thread-safe.
class ClientLink {
 public:
  virtual void enqueue(Outbound item) = 0;
  // Encodes with the connection's protocol version and queues the bytes.
  virtual void sendControl(const Packet& packet) = 0;
  // Ends the connection: with an MQTT 5 DISCONNECT carrying `reason` when the
  // client speaks MQTT 5, without a word otherwise.
  virtual void requestClose(ReasonCode reason) = 0;
  virtual ProtocolVersion version() const = 0;
  // Closes at once, without a word to the client.
  virtual void abort() = 0;
  // Carries out `order` if its test holds for this client. The test runs on
  // the connection's own thread, where the client's identity is settled.
  virtual void closeIf(std::shared_ptr<const CloseOrder> order) = 0;
  virtual LinkClocks& clocks() = 0;

 protected:
  ~ClientLink() = default;
};

}  // namespace mqtt
