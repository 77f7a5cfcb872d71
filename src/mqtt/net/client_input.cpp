/*
 * Turns the bytes of one read into packets and passes each to its handler. handleInput runs
 * without a coroutine until the input is used up, the connection is to end, or a frame needs to
 * wait. The caller then awaits handleWaitingFrame with that frame and calls handleInput again with
 * the same `input` for the rest.
 */
#include "mqtt/net/client_input.hpp"

#include <optional>
#include <string>
#include <variant>

#include "mqtt/net/client_ending.hpp"
#include "mqtt/net/packet_handlers.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

bool waitsForHook(const ClientContext& client, const Frame& frame) {
  return frame.type() == PacketType::Connect || (frame.type() == PacketType::Publish && client.core.hasPublishHooks());
}

// On nullopt refuseInput has already queued the close and set `ending`, so callers only have to
// stop.
std::optional<Packet> decodeFrame(ClientContext& client, const Frame& frame) {
  auto decoded = decode(frame, client.version);
  if (!decoded) {
    refuseInput(client, decoded.error());
    return std::nullopt;
  }
  // Before login the time set in start() stands, so decoding a packet does not extend the connect
  // timeout.
  if (client.connected) client.clocks.lastActivityMs = steadyMillis();
  return std::move(*decoded);
}

// Every packet but CONNECT and a PUBLISH that hooks take; false ends the
// connection.
bool handlePacket(ClientContext& client, Packet& packet) {
  if (!client.connected) {
    // The first packet must be CONNECT [MQTT-3.1.0-1]; the frame reader
    // enforces it, this only guards the handling below.
    return false;
  }
  if (auto* publish = std::get_if<Publish>(&packet)) return handlePublish(client, *publish);
  if (auto* ack = std::get_if<Puback>(&packet)) return handlePuback(client, *ack);
  if (auto* rec = std::get_if<Pubrec>(&packet)) return handlePubrec(client, *rec);
  if (auto* rel = std::get_if<Pubrel>(&packet)) return handlePubrel(client, *rel);
  if (auto* comp = std::get_if<Pubcomp>(&packet)) return handlePubcomp(client, *comp);
  if (auto* subscribe = std::get_if<Subscribe>(&packet)) return handleSubscribe(client, *subscribe);
  if (auto* unsubscribe = std::get_if<Unsubscribe>(&packet)) return handleUnsubscribe(client, *unsubscribe);
  if (std::holds_alternative<Pingreq>(packet)) return handlePing(client);
  if (auto* disconnect = std::get_if<Disconnect>(&packet)) return handleDisconnect(client, *disconnect);
  if (auto* auth = std::get_if<Auth>(&packet)) return handleAuth(client, *auth);
  protocolError(client, ReasonCode::ProtocolError,
                std::string("unerwartetes Paket ") + std::string(packetTypeName(packetType(packet))));
  return false;
}

}  // namespace

InputStep handleInput(ClientContext& client, std::string_view& input, Frame& frame) {
  // Checked before each packet, since a handler may have begun the close; what is left of the
  // input is then not handled.
  while (!client.stopped && !client.ending) {
    auto next = client.reader.read(input);
    if (!next) {
      refuseInput(client, next.error());
      return InputStep::Stop;
    }
    // No complete packet is left. The caller reuses or frees its buffer after this, so nothing may
    // still depend on `input`.
    if (!*next) return InputStep::Drained;
    frame = **next;
    // Returns before the count below, because handleWaitingFrame counts this packet itself.
    if (waitsForHook(client, frame)) return InputStep::Wait;
    ++client.core.stats().packetsReceived;
    auto packet = decodeFrame(client, frame);
    if (!packet || !handlePacket(client, *packet)) return InputStep::Stop;
  }
  return InputStep::Stop;
}

asio::awaitable<bool> handleWaitingFrame(ClientContext& client, const Frame& frame) {
  ++client.core.stats().packetsReceived;
  // Lives in the coroutine frame, so the references given to the handlers stay valid while they
  // are suspended.
  auto packet = decodeFrame(client, frame);
  if (!packet) co_return false;
  if (auto* connect = std::get_if<Connect>(&*packet)) co_return co_await handleConnect(client, *connect);
  // A PUBLISH before login falls through to handlePacket, which ends the connection without asking
  // the hooks.
  if (auto* publish = std::get_if<Publish>(&*packet); publish && client.connected)
    co_return co_await handlePublishWithHooks(client, *publish);
  co_return handlePacket(client, *packet);
}

}  // namespace mqtt
