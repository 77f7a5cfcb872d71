#pragma once

// The reading half of a connection (connection_impl.hpp): the reader, the
// backpressure hold and the linger after a DISCONNECT.

#include <algorithm>
#include <array>
#include <memory>

#include "mqtt/net/connection_impl.hpp"

namespace mqtt {

namespace asio = boost::asio;

// The buffer the linger reads into and forgets.
inline constexpr std::size_t kDiscardBufferSize = 4096;

// Holds the replies to one read back in `into` until uncork() writes them;
// should that not happen (an exception), they are dropped with `into`.
class Cork {
 public:
  Cork(OutboundQueue& queue, std::string& into) : queue_(queue) { queue_.cork(into); }
  ~Cork() { queue_.dropCork(); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  OutboundQueue& queue_;
};

// Reading runs as short coroutines, one per burst of input, between which
// the connection waits for readability with a plain callback: an idle
// connection holds no coroutine frames, only that wait. `self` keeps the
// connection alive while a coroutine runs.
template <class Transport>
asio::awaitable<void> Connection<Transport>::handshakeThenRead(Self self) {
  bool ok = false;
  try {
    auto ec = co_await transport_.handshake();
    ok = !ec;
    if (ec && !client_.stopped) {
      base::countOne(client_.listenerStats.tlsHandshakeFailures);
      if (isPeerCertificateRefusal(ec)) base::countOne(client_.listenerStats.refusedCertificate);
      std::string err = ec.message();
      if (const std::string why = transport_.verifyFailure(); !why.empty()) err += ": " + why;
      client_.core.log().warn("TLS-Handshake fehlgeschlagen",
                              {{"listener", client_.info->listener}, {"remote", client_.info->remote}, {"err", err}});
    }
    // Who the client is, by its certificate, settles here, before its CONNECT.
    if (ok) {
      if (auto certificate = transport_.peerCertificate())
        client_.info->certificate = std::make_shared<const PeerCertificate>(std::move(*certificate));
    }
  } catch (const std::exception& e) {
    logFailure(client_, e);
  }
  if (ok) {
    awaitInput(std::move(self));
  } else {
    endReading(std::move(self));
  }
}

// Waits until input arrives, then reads it.
template <class Transport>
void Connection<Transport>::awaitInput(Self self) {
  if (client_.stopped) {
    endReading(std::move(self));
    return;
  }
  if (transport_.hasBufferedInput()) {
    readBurst(std::move(self));
    return;
  }
  transport_.socket().async_wait(asio::socket_base::wait_read,
                                 [self = std::move(self)](const boost::system::error_code& ec) mutable {
                                   auto* connection = self.get();
                                   if (ec || connection->client_.stopped) {
                                     connection->endReading(std::move(self));
                                   } else {
                                     connection->readBurst(std::move(self));
                                   }
                                 });
}

// Reads until the socket has nothing more and handles what arrived on this
// thread, so that the common packets cost no coroutine: only a packet that
// waits for a hook continues in one.
template <class Transport>
void Connection<Transport>::readBurst(Self self) {
  if (reader_ == Reader::Discarding) {
    // The linger began while this reader waited: it ends, and discards.
    endReading(std::move(self));
    return;
  }
  try {
    Input input;
    input.size = std::max<std::size_t>(client_.core.options().readBufferSize, 256);
    input.buffer = std::make_unique_for_overwrite<char[]>(input.size);
    for (unsigned reads = 1;; ++reads) {
      if (reads % kReadsBeforeYield == 0) {
        // A client that keeps sending must not keep its thread from the others.
        asio::post(executor(), [self]() mutable {
          auto* connection = self.get();
          if (connection->handlingPackets() || connection->reader_ == Reader::Discarding) {
            connection->readBurst(std::move(self));
          } else {
            connection->endReading(std::move(self));
          }
        });
        return;
      }
      ReadResult result = transport_.readSome({input.buffer.get(), input.size});
      if (result.wouldBlock) break;
      if (result.ec || result.bytes == 0) {
        endReading(self);
        return;
      }
      client_.core.stats().bytesReceived += result.bytes;
      input.pending = {input.buffer.get(), result.bytes};
      Frame frame;
      // One write for the replies to everything this read brought.
      std::string replies;
      Cork corked(queue_, replies);
      InputStep step = handleInput(client_, input.pending, frame);
      if (auto now = queue_.uncork()) writeDirect(std::move(*now));
      if (step == InputStep::Wait) {
        asio::co_spawn(executor(), continueWaiting(self, std::move(input), frame), [](std::exception_ptr) {});
        return;
      }
      if (step == InputStep::Stop || !handlingPackets()) {
        endReading(self);  // `self` outlives the cork
        return;
      }
      if (holdBackInput()) return;
      // Waiting for readability also catches what arrives after this read.
      if (Transport::kShortReadDrains && result.bytes < input.size) break;
    }
  } catch (const std::exception& e) {
    logFailure(client_, e);
    endReading(std::move(self));
    return;
  }
  awaitInput(std::move(self));
}

// Handles `frame`, which waits for a hook, then the rest of the input, and
// goes back to reading.
template <class Transport>
asio::awaitable<void> Connection<Transport>::continueWaiting(Self self, Input input, Frame frame) {
  bool goOn = false;
  try {
    goOn = co_await handleWaitingFrame(client_, frame);
    while (goOn && handlingPackets()) {
      InputStep step = handleInput(client_, input.pending, frame);
      if (step == InputStep::Drained) break;
      goOn = step == InputStep::Wait && co_await handleWaitingFrame(client_, frame);
    }
  } catch (const std::exception& e) {
    logFailure(client_, e);
    goOn = false;
  }
  input.buffer.reset();
  if (!goOn || !handlingPackets()) {
    endReading(std::move(self));
  } else if (!holdBackInput()) {
    readBurst(std::move(self));
  }
}

// No more packets are handled: the client's time on the connection ends,
// and the reader with it, unless the connection lingers.
template <class Transport>
void Connection<Transport>::endReading(Self self) {
  finishClient(client_);
  if (reader_ == Reader::Discarding && !client_.stopped) {
    discardInput(std::move(self));
  } else {
    reader_ = Reader::Ended;
  }
}

// True when the reader stops here for the backlog (outbound_queue.hpp), to
// be started again by the writer.
template <class Transport>
bool Connection<Transport>::holdBackInput() {
  const auto hold = queue_.holdInput();
  if (hold == OutboundQueue::Hold::HeldFirstTime) logHeldBack(client_);
  return hold != OutboundQueue::Hold::Read;
}

template <class Transport>
void Connection<Transport>::resumeInput() {
  asio::post(executor(), [self = this->shared_from_this()]() mutable {
    auto* connection = self.get();
    connection->awaitInput(std::move(self));
  });
}

// ---- the linger ----

// Everything up to the close is written. A reader held back for the backlog
// has been let go (resumeInput) and finds the connection closed or lingering.
template <class Transport>
void Connection<Transport>::closeWritten(bool linger) {
  if (!linger || client_.stopped) {
    stop();
    return;
  }
  auto self = this->shared_from_this();
  lingerTimer_ = std::make_unique<asio::steady_timer>(executor(), kLinger);
  lingerTimer_->async_wait([self](const boost::system::error_code& ec) {
    if (ec) return;
    // What is still unread would turn the close into a reset.
    self->discardReadable();
    self->stop();
  });
  const bool startReader = reader_ == Reader::Ended;
  reader_ = Reader::Discarding;
  if (startReader) discardInput(std::move(self));
}

// Reads and drops input until the client closes or the linger ends.
template <class Transport>
void Connection<Transport>::discardInput(Self self) {
  if (client_.stopped) {
    reader_ = Reader::Ended;
    return;
  }
  switch (discardReadable()) {
    case Discarded::Closed:
      stop();
      reader_ = Reader::Ended;
      return;
    case Discarded::More:
      asio::post(executor(), [self]() mutable {
        auto* connection = self.get();
        connection->discardInput(std::move(self));
      });
      return;
    case Discarded::All:
      break;
  }
  transport_.socket().async_wait(asio::socket_base::wait_read,
                                 [self = std::move(self)](const boost::system::error_code& ec) mutable {
                                   auto* connection = self.get();
                                   if (ec || connection->client_.stopped) {
                                     connection->reader_ = Reader::Ended;
                                   } else {
                                     connection->discardInput(std::move(self));
                                   }
                                 });
}

// Reads and drops what has arrived, a few reads at most.
template <class Transport>
typename Connection<Transport>::Discarded Connection<Transport>::discardReadable() {
  std::array<char, kDiscardBufferSize> scrap;
  for (unsigned reads = 0; reads < kReadsBeforeYield; ++reads) {
    ReadResult result = transport_.readSome(scrap);
    if (result.wouldBlock) return Discarded::All;
    if (result.ec || result.bytes == 0) return Discarded::Closed;
    client_.core.stats().bytesReceived += result.bytes;
  }
  return Discarded::More;
}

}  // namespace mqtt
