#pragma once

// The writing half of a connection (connection_impl.hpp): the writes its
// OutboundQueue asks for, and the close.

#include <optional>
#include <vector>

#include "mqtt/net/connection_impl.hpp"
#include "mqtt/net/delivery_encoding.hpp"

namespace mqtt {

namespace asio = boost::asio;

// Queues an item and starts the writer if it is not running. `ownStrand`:
// called by this connection's own handling, holding no lock, so the writer
// may start at once on this thread; otherwise (a session delivering, maybe
// under its lock, which the writer takes itself when it drops a message)
// the writer's start is posted.
template <class Transport>
void Connection<Transport>::push(Outbound item, bool ownStrand) {
  const auto pushed = queue_.push(std::move(item));
  if (pushed.dropped) {
    ++client_.core.stats().messagesDropped;
    base::countOne(client_.core.stats().queueLimitDrops);
  }
  if (pushed.firstDrop)
    client_.core.log().warn("Warteschlange voll, Nachrichten verworfen",
                     {{"client", client_.info->id}, {"limit", client_.core.options().maxQueuedMessages}});
  if (pushed.startWriter) startWriter(ownStrand);
}

template <class Transport>
void Connection<Transport>::startWriter(bool ownStrand) {
  if (ownStrand) {
    asio::co_spawn(executor(), writeLoop(this->shared_from_this()), [](std::exception_ptr) {});
  } else {
    asio::post(executor(), [self = this->shared_from_this()] {
      asio::co_spawn(self->executor(), self->writeLoop(self), [](std::exception_ptr) {});
    });
  }
}

// Writes what the socket takes now; the rest goes to the writer. The
// caller holds the writer role.
template <class Transport>
void Connection<Transport>::writeDirect(std::string bytes) {
  const auto after = queue_.writeDirect(std::move(bytes), [this](std::string_view data) {
    boost::system::error_code ec;
    const std::size_t written = transport_.writeSome(data, ec);
    client_.core.stats().bytesSent += written;
    return ec ? std::nullopt : std::optional<std::size_t>(written);
  });
  if (after == OutboundQueue::AfterWrite::Failed) {
    stop();
  } else if (after == OutboundQueue::AfterWrite::StartWriter) {
    startWriter(true);
  }
}

// The writer: runs while the queue holds something, one batch at a time.
template <class Transport>
asio::awaitable<void> Connection<Transport>::writeLoop([[maybe_unused]] Self self) {
  try {
    std::vector<Outbound> batch;
    std::string buffer;
    for (;;) {
      const auto turn = queue_.nextBatch(batch);
      if (turn.resumeInput) resumeInput();
      if (turn.step == OutboundQueue::Turn::Close) closeWritten(turn.linger);
      if (turn.step != OutboundQueue::Turn::Write) co_return;
      for (auto& item : batch) {
        appendOutbound(client_, item, buffer);
        if (buffer.size() >= client_.core.options().writeBufferSize && !co_await flush(buffer)) break;
      }
      if (!client_.stopped && !buffer.empty()) co_await flush(buffer);
    }
  } catch (const std::exception& e) {
    logFailure(client_, e);
    stop();
  }
}

// False when the connection has ended (a failed write ends it).
template <class Transport>
asio::awaitable<bool> Connection<Transport>::flush(std::string& buffer) {
  if (client_.stopped) co_return false;
  auto ec = co_await transport_.writeAll(buffer);
  client_.core.stats().bytesSent += buffer.size();
  buffer.clear();
  if (ec) stop();
  co_return !ec;
}

// Closes the socket and ends the writer and the reader; on the strand.
template <class Transport>
void Connection<Transport>::stop() {
  if (client_.stopped) return;
  client_.stopped = true;
  const bool readerHeld = queue_.shutDown();
  if (lingerTimer_) lingerTimer_->cancel();
  transport_.close();
  // A reader held back waits for nothing the close would end.
  if (readerHeld) endReading(this->shared_from_this());
}

}  // namespace mqtt
