// The I/O side of a client connection: reading, the cork and the writer. What
// the bytes mean is the protocol side's (protocol_connection.hpp and the
// handle_*.cpp files); this file only moves them.
//
// Reading. An idle connection holds no coroutine, only a wait for its socket
// to become readable. Then readBurst reads what is there and hands it to the
// protocol side on the same thread; only a packet that waits for a hook
// (CONNECT, a PUBLISH for the store) continues in a short coroutine.
//
// Writing: four paths, because most packets are small replies and a
// coroutine or a lock round per packet would cost more than the packet.
//  1. Cork. While one read's packets are handled, their replies collect in
//     one string, written with one call when the read is handled: a burst of
//     PUBLISH from one client costs one write of all its PUBACKs, not one each.
//  2. Direct write. A reply outside a read's handling (after a hook) with
//     nothing queued before it goes straight to the socket (writeNow): a lone
//     acknowledgement costs no writer coroutine.
//  3. Queue. Deliveries from other clients' threads, and whatever the socket
//     did not take at once, go to the queue under its lock.
//  4. Writer. A coroutine that runs only while the queue holds something: it
//     takes the whole queue as a batch, encodes deliveries into one buffer,
//     writes, and ends when the queue is empty. Exactly one of paths 2 and 4
//     writes at a time (writerRunning_), so the bytes stay in order.
// Backpressure: see holdBackInput.
#include "mqtt/net/connection.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/net/protocol_connection.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

// Reads in a row after which the reader lets other work on its thread run.
constexpr unsigned kReadsBeforeYield = 16;

// What a queued QoS 0 message counts against the queue's byte limit.
std::size_t queuedBytes(const OutgoingPublish& publish) {
  return publish.message ? publish.message->publish.payload.size() + publish.message->publish.topic.size() : 0;
}

// Fixed header, topic length, packet id and a few properties: what a publish
// adds on the wire to its topic and payload, near enough for the backlog limit.
constexpr std::size_t kPublishFraming = 16;

// What a queue entry counts against the connection's backlog limit: encoded
// packets by their size, publishes by about what they will take on the wire.
std::size_t outboundSize(const Outbound& item) {
  if (const auto* bytes = std::get_if<std::string>(&item)) return bytes->size();
  if (const auto* publish = std::get_if<OutgoingPublish>(&item)) return queuedBytes(*publish) + kPublishFraming;
  return 0;
}

template <class Transport>
class Connection final : public ProtocolConnection, public std::enable_shared_from_this<Connection<Transport>> {
 public:
  Connection(BrokerCore& core, Transport transport, ListenerStats& stats, std::string listener, std::string remote)
      : ProtocolConnection(core, stats, std::move(listener), std::move(remote), transport.isTls()),
        transport_(std::move(transport)) {}

  ~Connection() override {
    core_.removeConnection(this);
    listenerStats_.open.fetch_sub(1, std::memory_order_relaxed);
  }

  void start() {
    base::countOne(listenerStats_.open);
    lastActivityMs = steadyMillis();
    idleLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(core_.options().connectTimeout).count();
    auto self = this->shared_from_this();
    core_.addConnection(self);
    auto executor = transport_.socket().get_executor();
    asio::co_spawn(executor, handshakeThenRead(self), [](std::exception_ptr) {});
  }

  // ---- Peer / ConnectionControl (any thread) ----

  // The writer runs only while something is queued: an idle connection holds
  // neither its coroutine nor a write buffer.
  void enqueue(Outbound item) override { push(std::move(item), false); }

  // Queues an item and starts the writer if it is not running. `ownStrand`:
  // called by this connection's own handling, holding no lock, so the writer
  // may start at once on this thread; otherwise (a session delivering, maybe
  // under its lock, which the writer takes itself when it drops a message)
  // the writer's start is posted.
  void push(Outbound item, bool ownStrand) {
    bool startWriter = false;
    bool firstDrop = false;
    {
      std::lock_guard lock(queueMutex_);
      if (queueClosed_) return;
      // Replies held back so far go first.
      if (cork_ && !cork_->empty()) {
        queueLocked(std::move(*cork_));
        cork_->clear();
        startWriter = !std::exchange(writerRunning_, true);
      }
      if (auto* publish = std::get_if<OutgoingPublish>(&item); publish && publish->qos == QoS::AtMostOnce) {
        // A subscriber that does not keep up loses QoS 0 messages once its
        // queue holds its packet limit or its byte limit; QoS 1/2 are bounded
        // by its in-flight window and session queue, control packets always go.
        const std::size_t bytes = queuedBytes(*publish);
        if (queue_.size() >= core_.options().maxQueuedMessages ||
            queuedQoS0Bytes_ + bytes > core_.options().maxQueuedQoS0Bytes) {
          ++core_.stats().messagesDropped;
          base::countOne(core_.stats().queueLimitDrops);
          firstDrop = !std::exchange(dropping_, true);
        } else {
          queuedQoS0Bytes_ += bytes;
          queueLocked(std::move(item));
          startWriter = !std::exchange(writerRunning_, true) || startWriter;
        }
      } else {
        queueLocked(std::move(item));
        startWriter = !std::exchange(writerRunning_, true) || startWriter;
      }
    }
    if (firstDrop)
      core_.log().warn("Warteschlange voll, Nachrichten verworfen",
                       {{"client", info_->id}, {"limit", core_.options().maxQueuedMessages}});
    if (!startWriter) return;
    auto executor = transport_.socket().get_executor();
    if (ownStrand) {
      asio::co_spawn(executor, writeLoop(this->shared_from_this()), [](std::exception_ptr) {});
    } else {
      asio::post(executor, [self = this->shared_from_this(), executor] {
        asio::co_spawn(executor, self->writeLoop(self), [](std::exception_ptr) {});
      });
    }
  }

  // ---- what the protocol side answers with ----

  std::shared_ptr<Peer> asPeer() override { return this->shared_from_this(); }
  void queueOwn(Outbound item) override { push(std::move(item), true); }

  void sendControl(const Packet& packet) override {
    std::string bytes;
    if (!encode(packet, version_, bytes)) return;
    ++core_.stats().packetsSent;
    enqueue(std::move(bytes));
  }

  // A packet of this connection's own handling (acknowledgements, replies).
  // While input is being handled, replies are held back and written together
  // afterwards; otherwise, with nothing queued before it, a reply goes
  // straight to the socket: a lone acknowledgement costs no writer coroutine.
  void reply(const Packet& packet) override {
    std::string bytes;
    if (!encode(packet, version_, bytes)) return;
    ++core_.stats().packetsSent;
    {
      std::lock_guard lock(queueMutex_);
      if (queueClosed_) return;
      if (cork_) {
        *cork_ += bytes;
        return;
      }
      // Something queued means a running writer: it goes after that.
      if (writerRunning_) {
        queueLocked(std::move(bytes));
        return;
      }
      // This thread is the writer until writeNow gives the role back.
      writerRunning_ = true;
    }
    writeNow(std::move(bytes));
  }

  // Holds replies back in `into` from its making until uncork() writes them;
  // should that not happen (an exception), they are dropped with `into`.
  class Cork {
   public:
    Cork(Connection& connection, std::string& into) : connection_(connection) {
      std::lock_guard lock(connection_.queueMutex_);
      connection_.cork_ = &into;
    }
    ~Cork() { connection_.dropCork(); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

   private:
    Connection& connection_;
  };

  // Writes the replies held back, and stops holding them.
  void uncork() {
    std::string bytes;
    {
      std::lock_guard lock(queueMutex_);
      if (!cork_) return;
      bytes = std::move(*cork_);
      cork_ = nullptr;
      if (bytes.empty() || queueClosed_) return;
      if (writerRunning_) {
        queueLocked(std::move(bytes));
        return;
      }
      writerRunning_ = true;
    }
    writeNow(std::move(bytes));
  }

  void dropCork() {
    std::lock_guard lock(queueMutex_);
    cork_ = nullptr;
  }

  // Writes what the socket takes now; the rest, and whatever was queued
  // meanwhile, goes to the writer. The caller holds the writer role.
  void writeNow(std::string bytes) {
    boost::system::error_code ec;
    const std::size_t written = transport_.writeSome(bytes, ec);
    core_.stats().bytesSent += written;
    if (ec) {
      stop();
      return;
    }
    bytes.erase(0, written);
    {
      std::lock_guard lock(queueMutex_);
      // What the socket did not take goes before anything queued meanwhile.
      if (!bytes.empty()) {
        outboundBytes_ += bytes.size();
        queue_.insert(queue_.begin(), std::move(bytes));
      }
      if (queue_.empty() || queueClosed_) {
        writerRunning_ = false;
        return;
      }
    }
    asio::co_spawn(transport_.socket().get_executor(), writeLoop(this->shared_from_this()),
                   [](std::exception_ptr) {});
  }

  void abort() override {
    asio::post(transport_.socket().get_executor(), [self = this->shared_from_this()] { self->stop(); });
  }

 private:
  // ---- reading ----

  // Reading runs as short coroutines, one per burst of input, between which
  // the connection waits for readability with a plain callback: an idle
  // connection holds no coroutine frames, only that wait. `self` keeps the
  // connection alive while a coroutine runs.
  asio::awaitable<void> handshakeThenRead(std::shared_ptr<Connection> self) {
    bool ok = false;
    try {
      auto ec = co_await transport_.handshake();
      ok = !ec;
      if (ec && !stopped_) {
        base::countOne(listenerStats_.tlsHandshakeFailures);
        if (isPeerCertificateRefusal(ec)) base::countOne(listenerStats_.refusedCertificate);
        core_.log().warn("TLS-Handshake fehlgeschlagen",
                         {{"listener", info_->listener}, {"remote", info_->remote}, {"err", ec.message()}});
      }
    } catch (const std::exception& e) {
      logFailure(e);
    }
    if (ok) {
      awaitInput(std::move(self));
    } else {
      finish();
    }
  }

  // Waits until input arrives, then reads it in a coroutine of its own.
  void awaitInput(std::shared_ptr<Connection> self) {
    if (stopped_) {
      finish();
      return;
    }
    if (transport_.hasBufferedInput()) {
      readBurst(std::move(self));
      return;
    }
    transport_.socket().async_wait(asio::socket_base::wait_read,
                                   [self = std::move(self)](const boost::system::error_code& ec) mutable {
                                     if (ec || self->stopped_) {
                                       self->finish();
                                       return;
                                     }
                                     self->readBurst(std::move(self));
                                   });
  }

  // What was read and not yet handled; the buffer lives only while there is
  // something to read.
  struct Input {
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    std::string_view pending;
  };

  // Reads until the socket has nothing more and handles what arrived on this
  // thread, so that the common packets cost no coroutine: only a packet that
  // waits for a hook continues in one.
  void readBurst(std::shared_ptr<Connection> self) {
    // `self` stays held here, so the connection outlives this call.
    try {
      Input input;
      input.size = std::max<std::size_t>(core_.options().readBufferSize, 256);
      input.buffer = std::make_unique_for_overwrite<char[]>(input.size);
      for (unsigned reads = 1;; ++reads) {
        if (reads % kReadsBeforeYield == 0) {
          // A client that keeps sending must not keep its thread from the others.
          asio::post(transport_.socket().get_executor(), [self]() mutable {
            if (self->stopped_ || self->ending_) {
              self->finish();
            } else {
              self->readBurst(std::move(self));
            }
          });
          return;
        }
        ReadResult result = transport_.readSome({input.buffer.get(), input.size});
        if (result.wouldBlock) break;
        if (result.ec || result.bytes == 0) {
          finish();
          return;
        }
        core_.stats().bytesReceived += result.bytes;
        input.pending = {input.buffer.get(), result.bytes};
        Frame frame;
        // One write for the replies to everything this read brought.
        std::string replies;
        Cork corked(*this, replies);
        Step step = handleInput(input.pending, frame);
        uncork();
        if (step == Step::Wait) {
          auto executor = transport_.socket().get_executor();
          asio::co_spawn(executor, continueWaiting(self, std::move(input), frame),
                         [](std::exception_ptr) {});
          return;
        }
        if (step == Step::Stop || stopped_ || ending_) {
          finish();
          return;
        }
        if (holdBackInput()) return;
        // Waiting for readability also catches what arrives after this read.
        if (Transport::kShortReadDrains && result.bytes < input.size) break;
      }
    } catch (const std::exception& e) {
      logFailure(e);
      finish();
      return;
    }
    awaitInput(std::move(self));
  }

  // Handles `frame`, which waits for a hook, then the rest of the input, and
  // goes back to reading.
  asio::awaitable<void> continueWaiting(std::shared_ptr<Connection> self, Input input, Frame frame) {
    bool goOn = false;
    try {
      goOn = co_await handleWaitingFrame(frame);
      while (goOn && !stopped_ && !ending_) {
        Step step = handleInput(input.pending, frame);
        if (step == Step::Drained) break;
        goOn = step == Step::Wait && co_await handleWaitingFrame(frame);
      }
    } catch (const std::exception& e) {
      logFailure(e);
      goOn = false;
    }
    input.buffer.reset();
    if (!goOn || stopped_ || ending_) {
      finish();
    } else if (!holdBackInput()) {
      readBurst(std::move(self));
    }
  }

  // ---- backpressure ----
  //
  // Every reply and delivery waits in the queue until the socket takes it. A
  // client that keeps sending but reads nothing (or too slowly) would make that
  // queue grow without end, so past maxOutboundBytes the connection stops
  // reading: its requests stay in the socket's receive buffer, and then in the
  // client's send buffer, until the writer has brought the backlog below half
  // the limit and starts reading again. Nothing is dropped: a client that
  // reads late gets every reply, in order. The keep-alive timer goes on
  // meanwhile, since no packet is read, so a client that never reads is closed
  // after one and a half times its keep-alive [MQTT-3.1.2-24].

  // Called by the reader after handling a read: true when reading stops here,
  // to be started again by the writer (or the connection ends while waiting).
  bool holdBackInput() {
    bool firstTime = false;
    {
      std::lock_guard lock(queueMutex_);
      if (outboundBytes_ <= core_.options().maxOutboundBytes || queueClosed_) return false;
      // The backlog means a writer is at work: it sees this flag when it has
      // written the next batch.
      readPaused_ = true;
      firstTime = !std::exchange(heldBack_, true);
    }
    if (firstTime) logHeldBack();
    return true;
  }

  // The writer's half: with the queue's lock held, whether the reader is to be
  // started again now.
  bool resumeInputLocked() {
    if (!readPaused_ || outboundBytes_ > core_.options().maxOutboundBytes / 2) return false;
    readPaused_ = false;
    return true;
  }

  void resumeInput() {
    asio::post(transport_.socket().get_executor(), [self = this->shared_from_this()]() mutable {
      auto* connection = self.get();
      connection->awaitInput(std::move(self));
    });
  }

  // ---- writing ----

  asio::awaitable<void> writeLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
    bool drained = false;
    try {
      drained = co_await writePackets();
    } catch (const std::exception& e) {
      logFailure(e);
    }
    if (!drained) stop();
  }

  // Writes until the queue is empty (true: the connection goes on) or the
  // connection is to end (false).
  asio::awaitable<bool> writePackets() {
    std::vector<Outbound> batch;
    std::string buffer;
    bool resume = false;
    for (;;) {
      {
        std::lock_guard lock(queueMutex_);
        if (queueClosed_) {
          // Stopped: the counts were reset with the queue.
          writerRunning_ = false;
          co_return false;
        }
        // What the last batch held is written now.
        for (const auto& item : batch) {
          outboundBytes_ -= outboundSize(item);
          if (auto* publish = std::get_if<OutgoingPublish>(&item); publish && publish->qos == QoS::AtMostOnce)
            queuedQoS0Bytes_ -= queuedBytes(*publish);
        }
        batch.clear();
        resume = resumeInputLocked();
        if (queue_.empty()) {
          writerRunning_ = false;
          dropping_ = false;
          if (resume) resumeInput();
          co_return true;
        }
        batch.swap(queue_);
      }
      if (std::exchange(resume, false)) resumeInput();
      bool closeAfter = false;
      bool failed = false;
      for (auto& item : batch) {
        if (std::holds_alternative<CloseAfterFlush>(item)) {
          closeAfter = true;
          break;
        }
        appendOutbound(item, buffer);
        if (buffer.size() >= core_.options().writeBufferSize && !co_await flush(buffer)) {
          failed = true;
          break;
        }
      }
      if (!failed && !buffer.empty() && !co_await flush(buffer)) failed = true;
      if (failed || closeAfter || stopped_) co_return false;
    }
  }

  asio::awaitable<bool> flush(std::string& buffer) {
    if (stopped_) co_return false;
    auto ec = co_await transport_.writeAll(buffer);
    core_.stats().bytesSent += buffer.size();
    buffer.clear();
    co_return !ec;
  }

  // Closes the socket and ends both coroutines; on the connection's strand.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    bool readerPaused = false;
    {
      std::lock_guard lock(queueMutex_);
      queueClosed_ = true;
      queue_.clear();
      outboundBytes_ = 0;
      readerPaused = std::exchange(readPaused_, false);
    }
    transport_.close();
    // A reader held back waits for nothing that the close would end: it is
    // finished here instead.
    if (readerPaused) finish();
  }

  // Adds to the queue and to its byte count. The queue's lock is held.
  void queueLocked(std::string bytes) {
    outboundBytes_ += bytes.size();
    queue_.push_back(std::move(bytes));
  }
  void queueLocked(Outbound item) {
    outboundBytes_ += outboundSize(item);
    queue_.push_back(std::move(item));
  }

  Transport transport_;

  std::mutex queueMutex_;
  std::vector<Outbound> queue_;
  std::string* cork_ = nullptr;  // replies held back while input is handled
  std::size_t queuedQoS0Bytes_ = 0;  // of QoS 0 messages queued or being written
  std::size_t outboundBytes_ = 0;    // of everything queued or being written by the writer
  bool readPaused_ = false;          // the reader waits for the backlog to drain
  bool heldBack_ = false;            // the reader was held back at least once (logged then)
  bool writerRunning_ = false;
  bool queueClosed_ = false;
  bool dropping_ = false;  // QoS 0 messages dropped since the queue was last empty
};

template <class Transport>
void start(BrokerCore& core, Transport transport, ListenerStats& stats, std::string listener, std::string remote) {
  auto connection = std::make_shared<Connection<Transport>>(core, std::move(transport), stats, std::move(listener),
                                                            std::move(remote));
  connection->start();
}

}  // namespace

void startConnection(BrokerCore& core, TcpTransport transport, ListenerStats& stats, std::string listener,
                     std::string remote) {
  start(core, std::move(transport), stats, std::move(listener), std::move(remote));
}

void startConnection(BrokerCore& core, TlsTransport transport, ListenerStats& stats, std::string listener,
                     std::string remote) {
  start(core, std::move(transport), stats, std::move(listener), std::move(remote));
}

}  // namespace mqtt
