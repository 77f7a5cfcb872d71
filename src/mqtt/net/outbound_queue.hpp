#pragma once

// What a connection has to write, and who writes it: the one place that
// decides how bytes leave a connection. It does no I/O itself; the
// connection (connection.cpp) asks it before and after each write.
//
// Four paths, because most packets are small replies and a coroutine or a
// lock round per packet would cost more than the packet:
//  1. Cork. While one read's packets are handled, their replies collect in
//     one string, written with one call when the read is handled: a burst of
//     PUBLISH from one client costs one write of all its PUBACKs, not one each.
//  2. Direct write. A reply outside a read's handling (after a hook) with
//     nothing queued before it goes straight to the socket: a lone
//     acknowledgement costs no writer coroutine.
//  3. Queue. Deliveries from other clients' threads, and whatever the socket
//     did not take at once, wait here under the lock.
//  4. Writer. A coroutine that runs only while the queue holds something: it
//     takes the whole queue as a batch and writes it. Exactly one of paths 2
//     and 4 holds the writer role at a time, so the bytes stay in order.
//
// Backpressure. A client that keeps sending but reads nothing would make the
// queue grow without end, so past maxOutboundBytes the reader stops: the
// client's requests stay in the socket buffers until the writer has brought
// the backlog below half the limit and reading resumes. Nothing is dropped: a
// client that reads late gets every reply, in order. The keep-alive timer goes
// on meanwhile, since no packet is read, so a client that never reads is
// closed after one and a half times its keep-alive [MQTT-3.1.2-24].
//
// Thread-safe; the cork, the direct write and the reader's hold belong to the
// connection's strand, the writer runs there too.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mqtt/core/message.hpp"

namespace mqtt {

// 32 bits each: every connection holds a copy, and idle connections are
// what the broker has most of.
struct OutboundLimits {
  // QoS 0 messages are dropped once this many items wait, or once the QoS 0
  // messages waiting hold this many bytes of topic and payload.
  std::uint32_t maxQueuedMessages = 0;
  std::uint32_t maxQueuedQoS0Bytes = 0;
  // Past this backlog the reader stops; below half of it, it reads again.
  std::uint32_t maxOutboundBytes = 0;
};

class OutboundQueue {
 public:
  enum class State : std::uint8_t {
    Idle,              // nothing to write, no writer
    Writing,           // the writer role is taken (direct write or writer)
    InputHeld,         // Writing, and the reader waits for the backlog to drain
    Closing,           // Writing up to the close; nothing more is taken
    ClosingInputHeld,  // Closing, and the reader waits for the backlog to drain
    Closed,            // nothing is taken or written any more
  };

  explicit OutboundQueue(OutboundLimits limits) : limits_(limits) {}

  struct Pushed {
    bool startWriter = false;  // the caller took the writer role: start the writer
    bool dropped = false;      // a QoS 0 message the full queue could not take
    bool firstDrop = false;    // the first drop since the queue was last empty
  };
  // Queues an item behind everything before it (the cork's replies first).
  Pushed push(Outbound item);

  // Asks for the close after what is queued so far, with `lastPacket` (may be
  // empty) as the last bytes written; nothing pushed later is written.
  // `linger`: the close waits while the client may still be sending (see
  // connection.cpp). True when the caller took the writer role.
  bool close(std::string lastPacket, bool linger);

  // Replies of one read collect in `into` until uncork(); dropCork() forgets
  // `into` when uncork() never came (an exception).
  void cork(std::string& into);
  void dropCork();
  // The held replies, when the caller is to write them now (it holds the
  // writer role then); else they went to the queue or there were none.
  std::optional<std::string> uncork();
  // A reply of the connection's own handling: into the cork while one is
  // held, behind a running writer, or returned to be written now (the caller
  // holding the writer role).
  std::optional<std::string> reply(std::string bytes);

  enum class AfterWrite { Done, StartWriter, Failed };
  // The direct write, by the writer role's holder: offers `bytes` to `write`,
  // which writes what the socket takes now without waiting and returns how
  // much, or nothing on failure. What it did not take goes before anything
  // queued meanwhile, for the writer.
  template <class Write>
  AfterWrite writeDirect(std::string bytes, Write&& write) {
    const std::optional<std::size_t> written = write(std::string_view(bytes));
    if (!written) return AfterWrite::Failed;
    bytes.erase(0, *written);
    std::lock_guard lock(mutex_);
    return afterDirectWriteLocked(std::move(bytes));
  }

  struct Turn {
    enum Step : std::uint8_t {
      Write,   // `batch` holds what to write next
      Idle,    // nothing more: the writer role is given back
      Close,   // everything before the close is written: close now
      Closed,  // closed meanwhile: the writer ends
    } step = Idle;
    // The reader, held back, may read again. Always so when the close comes:
    // nothing is left then to hold it back for.
    bool resumeInput = false;
    bool linger = false;  // Close: as close() asked
  };
  // The writer's turn: counts `batch`, written now, off the backlog and swaps
  // in what is queued.
  Turn nextBatch(std::vector<Outbound>& batch);

  enum class Hold : std::uint8_t { Read, Held, HeldFirstTime };
  // By the reader after handling a read: whether it stops here, to be started
  // again by the writer's resumeInput (or the close); HeldFirstTime once per
  // connection, for a log line.
  Hold holdInput();

  // Stops at once: drops the queue. Returns whether the reader was held back
  // (it waits for nothing the caller's close would end).
  bool shutDown();

  State state() const;
  // Everything queued or being written by the writer, as the bound counts it.
  std::size_t outboundBytes() const;

 private:
  bool takeWriterRoleLocked();
  void queueLocked(Outbound item);
  void moveCorkLocked();
  AfterWrite afterDirectWriteLocked(std::string rest);
  bool closingLocked() const { return state_ == State::Closing || state_ == State::ClosingInputHeld; }
  bool heldLocked() const { return state_ == State::InputHeld || state_ == State::ClosingInputHeld; }

  // The small members first, so that they share the limits' last word.
  const OutboundLimits limits_;
  State state_ = State::Idle;
  bool linger_ = false;  // as close() asked
  // For the logs: the reader was held back once; QoS 0 messages are being
  // dropped since the queue was last empty.
  bool heldBackOnce_ = false;
  bool dropping_ = false;
  mutable std::mutex mutex_;
  std::vector<Outbound> queue_;
  std::string* cork_ = nullptr;      // replies held back while a read is handled
  std::size_t queuedQoS0Bytes_ = 0;  // of QoS 0 messages queued or being written
  std::size_t outboundBytes_ = 0;    // of everything queued or being written by the writer
};

}  // namespace mqtt
