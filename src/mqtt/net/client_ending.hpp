#pragma once

// How the protocol side ends a connection: refusals, protocol errors and the
// end of the client's time on the connection (the will, the session).

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "mqtt/net/client_context.hpp"

namespace mqtt {

// Encodes `packet` for the client and counts it as sent; false when it does
// not encode.
bool encodeForClient(ClientContext& client, const Packet& packet, std::string& bytes);

// Counts a connection turned away before it was let in; once, as the
// connection ends with it.
void countRefusal(ClientContext& client, std::atomic<std::uint64_t> ListenerStats::*reason);

// Input that does not decode: the reply the MQTT standard asks for, if any,
// then the close.
void refuseInput(ClientContext& client, const DecodeError& error);

// A packet that breaks the protocol: logged, then closeWith(reason).
void protocolError(ClientContext& client, ReasonCode reason, std::string text);

// Ends the connection: with a DISCONNECT carrying `reason` to an MQTT 5
// client that is in, without a word otherwise; nothing follows the
// DISCONNECT [MQTT-3.14.4-1] and the connection closes [MQTT-3.14.4-2].
void closeWith(ClientContext& client, ReasonCode reason);

// The reader has ended: publish the will if the client did not leave
// cleanly, leave the session and let the writer flush and close. Once.
void finishClient(ClientContext& client);

// A close ordered from outside the connection (ClientLink::closeIf): `why`
// as the message, with the client and its certificate.
void logOrderedClose(const ClientContext& client, std::string_view why);

// A PUBLISH or a subscription the hooks did not allow, logged with `what` as
// the message, the client, its certificate and the topic (or filter).
void logNotAuthorized(const ClientContext& client, std::string_view what, std::string_view topic);

// Out of memory and the like: this connection ends, the broker goes on.
void logFailure(const ClientContext& client, const std::exception& e);
// The first time the reader is held back for a client that does not read.
void logHeldBack(const ClientContext& client);

}  // namespace mqtt
