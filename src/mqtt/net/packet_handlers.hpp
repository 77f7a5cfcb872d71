#pragma once

// One handler per packet type from the client, each in a file of its own
// (handle_*.cpp). A handler answers through the context's ConnectionOutput;
// false ends the connection (the handler has asked for the close).

#include <boost/asio/awaitable.hpp>

#include "mqtt/net/client_context.hpp"

namespace mqtt {

// CONNECT: the login hooks, the session and the CONNACK.
boost::asio::awaitable<bool> handleConnect(ClientContext& client, Connect& connect);

// PUBLISH: checked, then through the publish hooks when there are any, routed
// and acknowledged.
bool handlePublish(ClientContext& client, Publish& publish);
boost::asio::awaitable<bool> handlePublishWithHooks(ClientContext& client, Publish& publish);

// The acknowledgements of QoS 1 and 2 exchanges.
bool handlePuback(ClientContext& client, const Puback& ack);
bool handlePubrec(ClientContext& client, const Pubrec& rec);
bool handlePubrel(ClientContext& client, const Pubrel& rel);
bool handlePubcomp(ClientContext& client, const Pubcomp& comp);

bool handleSubscribe(ClientContext& client, const Subscribe& subscribe);
bool handleUnsubscribe(ClientContext& client, const Unsubscribe& unsubscribe);
bool handlePing(ClientContext& client);
bool handleDisconnect(ClientContext& client, const Disconnect& disconnect);
bool handleAuth(ClientContext& client, const Auth& auth);

}  // namespace mqtt
