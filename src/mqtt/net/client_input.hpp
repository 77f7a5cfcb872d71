#pragma once

// What the connection hands the protocol side: the bytes of one read, split
// into packets and each given to its handler (packet_handlers.hpp).

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mqtt/net/client_context.hpp"

namespace mqtt {

enum class InputStep {
  Drained,  // every packet read so far is handled
  Wait,     // `frame` needs a coroutine: the connection's login or a publish hook
  Stop,     // the connection ends
};

// Handles the complete packets in `input` until one waits for a hook; that
// one is left in `frame`, for handleWaitingFrame.
InputStep handleInput(ClientContext& client, std::string_view& input, Frame& frame);

// Handles a frame that waits for a hook; false ends the connection.
boost::asio::awaitable<bool> handleWaitingFrame(ClientContext& client, const Frame& frame);

}  // namespace mqtt
