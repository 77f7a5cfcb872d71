/*
 * Closes a connection in two stages. refuseInput, protocolError and closeWith hand the last bytes,
 * if there are any, to the outbound queue and set `ending`, on which the reading side stops
 * handling packets. The reader then calls finishClient, which settles the will, the session and
 * the counters. The log functions at the end share one set of identity fields where the
 * certificate matters.
 */
#include "mqtt/net/client_ending.hpp"

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

namespace mqtt {

bool encodeForClient(ClientContext& client, const Packet& packet, std::string& bytes) {
  if (!encode(packet, client.version, bytes)) return false;
  ++client.core.stats().packetsSent;
  return true;
}

// Depends on `connected`, so an error after login is logged but not counted as a refusal.
// finishClient clears the flag, so call this before it.
void countRefusal(ClientContext& client, std::atomic<std::uint64_t> ListenerStats::*reason) {
  if (!client.connected) base::countOne(client.listenerStats.*reason);
}

namespace {

void logProtocolError(ClientContext& client, std::string_view text) {
  countRefusal(client, &ListenerStats::refusedProtocol);
  client.core.log().warn("Protokollfehler", {{"client", client.logID()},
                                             {"listener", client.info->listener},
                                             {"remote", client.info->remote},
                                             {"err", std::string(text)}});
}

}  // namespace

void refuseInput(ClientContext& client, const DecodeError& error) {
  logProtocolError(client, error.message);
  std::string bytes;
  bool disconnect = false;
  if (auto reply = replyPacket(error)) {
    // Encoded in the version the error carries, not client.version, so this bypasses
    // encodeForClient and counts the packet itself.
    if (encode(*reply, error.replyVersion, bytes)) {
      ++client.core.stats().packetsSent;
      // Only a DISCONNECT makes the connection linger; after any other reply it closes as soon as
      // the bytes are written.
      disconnect = std::holds_alternative<Disconnect>(*reply);
    } else {
      bytes.clear();
    }
  }
  client.out.closeAfter(std::move(bytes), disconnect);
  client.ending = true;
}

void protocolError(ClientContext& client, ReasonCode reason, std::string text) {
  logProtocolError(client, text);
  closeWith(client, reason);
}

void closeWith(ClientContext& client, ReasonCode reason) {
  std::string bytes;
  // `bytes` stays empty for an older version, before login or when encoding fails, and the
  // connection then closes without lingering.
  if (client.v5() && client.connected && !encodeForClient(client, disconnectPacket(reason), bytes)) bytes.clear();
  const bool linger = !bytes.empty();
  client.out.closeAfter(std::move(bytes), linger);
  client.ending = true;
}

void finishClient(ClientContext& client) {
  if (client.finished) return;
  // Set before the work, so that a second call, as from readBurst's catch block after an exception
  // in here, does not publish the will or lower the counter again.
  client.finished = true;
  BrokerCore& core = client.core;
  if (client.connected) {
    client.connected = false;
    Session& session = *client.session;
    // False when another connection has taken the session over; this one must then neither delay a
    // will for it nor end it.
    const bool owner = session.detach(client.self());
    // A connection that took the session over and resumed it is the client
    // back in time: no will then [MQTT-3.1.3-9]. Replaced by a clean start,
    // the session has ended and the will goes out.
    const bool resumedElsewhere = !owner && !session.discarded();
    const std::uint32_t sessionExpiry = session.expiryInterval();
    if (client.will && !resumedElsewhere) {
      const std::uint32_t delay = client.will->properties.willDelayInterval.value_or(0);
      if (owner && delay > 0 && sessionExpiry > 0) {
        // Held back until the delay has passed or the session ends, and
        // dropped when the client returns to its session in time
        // [MQTT-3.1.3-9].
        const auto wait = std::chrono::seconds(std::min(delay, sessionExpiry));
        core.delayWill(client.info->id, {client.info, std::move(*client.will), Message::Clock::now() + wait});
      } else {
        core.publishWill(*client.info, std::move(*client.will));
      }
      client.will.reset();
    }
    // Comes after the will, which with an expiry of 0 has already been published above.
    if (owner && sessionExpiry == 0) core.endSessionIfOffline(client.session);
    --core.stats().clientsConnected;
    core.log().info(
        "Client getrennt",
        {{"client", client.info->id}, {"listener", client.info->listener}, {"remote", client.info->remote}});
  }
  // Needed also where nothing has asked for a close yet, such as when the peer closed the socket.
  client.out.closeAfter({}, false);
  client.clocks.closeDeadlineMs.store(steadyMillis() + kCloseGraceMs);
}

namespace {

// The client and, where it presented one, its certificate.
std::vector<base::Field> identityFields(const ClientContext& client) {
  std::vector<base::Field> fields{{"client", client.logID()}, {"listener", client.info->listener},
                                  {"remote", client.info->remote}};
  // Without a certificate the two fields are left out rather than logged empty.
  if (const auto& certificate = client.info->certificate) {
    fields.emplace_back("zertifikat", certificate->commonName);
    fields.emplace_back("seriennummer", certificate->serial);
  }
  return fields;
}

}  // namespace

void logOrderedClose(const ClientContext& client, std::string_view why) {
  client.core.log().log(base::Level::Warn, why, identityFields(client));
}

void logNotAuthorized(const ClientContext& client, std::string_view what, std::string_view topic) {
  std::vector<base::Field> fields = identityFields(client);
  fields.emplace_back("topic", topic);
  client.core.log().log(base::Level::Warn, what, fields);
}

void logFailure(const ClientContext& client, const std::exception& e) {
  client.core.log().error("Verbindungsfehler",
                          {{"client", client.info->id}, {"remote", client.info->remote}, {"err", e.what()}});
}

void logHeldBack(const ClientContext& client) {
  // Logs the configured limit; the queue works with it capped to 32 bits (outboundLimits).
  client.core.log().warn(
      "Client liest nicht mit, Empfang angehalten",
      {{"client", client.logID()}, {"remote", client.info->remote}, {"limit", client.core.options().maxOutboundBytes}});
}

}  // namespace mqtt
