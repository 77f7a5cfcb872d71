#include "mqtt/net/connection.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/net/run_blocking.hpp"
#include "mqtt/protocol/packet_codec.hpp"
#include "mqtt/protocol/keepalive.hpp"
#include "mqtt/protocol/topic.hpp"
#include "mqtt/protocol/topic_alias.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

// How long a connection that was asked to close may take to flush its last
// packets before it is cut.
constexpr std::int64_t kCloseGraceMs = 2000;
// Reads in a row after which the reader lets other work on its thread run.
constexpr unsigned kReadsBeforeYield = 16;

std::string_view versionText(ProtocolVersion version) {
  switch (version) {
    case ProtocolVersion::V31:
      return "3.1";
    case ProtocolVersion::V311:
      return "3.1.1";
    case ProtocolVersion::V5:
      return "5";
  }
  return "?";
}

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

template <class Ack>
Ack ackPacket(std::uint16_t packetId, ReasonCode reason = ReasonCode::Success) {
  Ack ack;
  ack.packetId = packetId;
  ack.reason = reason;
  return ack;
}

Disconnect disconnectPacket(ReasonCode reason) {
  Disconnect packet;
  packet.reason = reason;
  return packet;
}

template <class Transport>
class Connection final : public ConnectionControl, public std::enable_shared_from_this<Connection<Transport>> {
 public:
  Connection(BrokerCore& core, Transport transport, std::string listener, std::string remote)
      : core_(core),
        transport_(std::move(transport)),
        reader_(FrameReader::forNewConnection(core.options.maxConnectPacketSize)),
        info_(std::make_shared<ClientInfo>()) {
    info_->listener = std::move(listener);
    info_->remote = std::move(remote);
    info_->tls = transport_.isTls();
  }

  ~Connection() override { core_.removeConnection(this); }

  void start() {
    lastActivityMs = steadyMillis();
    idleLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(core_.options.connectTimeout).count();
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
        if (queue_.size() >= core_.options.maxQueuedMessages ||
            queuedQoS0Bytes_ + bytes > core_.options.maxQueuedQoS0Bytes) {
          ++core_.stats.messagesDropped;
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
      core_.log.warn("Warteschlange voll, Nachrichten verworfen",
                     {{"client", info_->id}, {"limit", core_.options.maxQueuedMessages}});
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

  void sendControl(const Packet& packet) override {
    std::string bytes;
    if (!encode(packet, version_, bytes)) return;
    ++core_.stats.packetsSent;
    enqueue(std::move(bytes));
  }

  // A packet of this connection's own handling (acknowledgements, replies).
  // While input is being handled, replies are held back and written together
  // afterwards; otherwise, with nothing queued before it, a reply goes
  // straight to the socket: a lone acknowledgement costs no writer coroutine.
  void reply(const Packet& packet) {
    std::string bytes;
    if (!encode(packet, version_, bytes)) return;
    ++core_.stats.packetsSent;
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
    core_.stats.bytesSent += written;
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

  void requestClose(ReasonCode reason) override {
    if (connected_.load() && version_ == ProtocolVersion::V5) sendControl(disconnectPacket(reason));
    enqueue(CloseAfterFlush{});
    closeDeadlineMs.store(steadyMillis() + kCloseGraceMs);
  }

  ProtocolVersion version() const override { return version_; }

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
      if (ec && !stopped_)
        core_.log.warn("TLS-Handshake fehlgeschlagen",
                       {{"listener", info_->listener}, {"remote", info_->remote}, {"err", ec.message()}});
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

  enum class Step {
    Drained,  // every packet read so far is handled
    Wait,     // `frame` needs a coroutine: the connection's login or a publish hook
    Stop,     // the connection ends
  };

  // Reads until the socket has nothing more and handles what arrived on this
  // thread, so that the common packets cost no coroutine: only a packet that
  // waits for a hook continues in one.
  void readBurst(std::shared_ptr<Connection> self) {
    // `self` stays held here, so the connection outlives this call.
    try {
      Input input;
      input.size = std::max<std::size_t>(core_.options.readBufferSize, 256);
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
        core_.stats.bytesReceived += result.bytes;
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
      if (outboundBytes_ <= core_.options.maxOutboundBytes || queueClosed_) return false;
      // The backlog means a writer is at work: it sees this flag when it has
      // written the next batch.
      readPaused_ = true;
      firstTime = !std::exchange(heldBack_, true);
    }
    if (firstTime)
      core_.log.warn("Client liest nicht mit, Empfang angehalten",
                     {{"client", info_->id.empty() ? std::string("-") : info_->id},
                      {"remote", info_->remote},
                      {"limit", core_.options.maxOutboundBytes}});
    return true;
  }

  // The writer's half: with the queue's lock held, whether the reader is to be
  // started again now.
  bool resumeInputLocked() {
    if (!readPaused_ || outboundBytes_ > core_.options.maxOutboundBytes / 2) return false;
    readPaused_ = false;
    return true;
  }

  void resumeInput() {
    asio::post(transport_.socket().get_executor(), [self = this->shared_from_this()]() mutable {
      auto* connection = self.get();
      connection->awaitInput(std::move(self));
    });
  }

  // Out of memory and the like: this connection ends, the broker goes on.
  void logFailure(const std::exception& e) {
    core_.log.error("Verbindungsfehler", {{"client", info_->id}, {"remote", info_->remote}, {"err", e.what()}});
  }

  // Handles the complete packets in `input` until one waits for a hook; that
  // one is left in `frame`.
  Step handleInput(std::string_view& input, Frame& frame) {
    while (!stopped_ && !ending_) {
      auto next = reader_.read(input);
      if (!next) {
        refuseInput(next.error());
        return Step::Stop;
      }
      if (!*next) return Step::Drained;
      frame = **next;
      if (waitsForHook(frame)) return Step::Wait;
      ++core_.stats.packetsReceived;
      auto packet = decodeFrame(frame);
      if (!packet || !handlePacket(*packet)) return Step::Stop;
    }
    return Step::Stop;
  }

  bool waitsForHook(const Frame& frame) const {
    return frame.type() == PacketType::Connect ||
           (frame.type() == PacketType::Publish && core_.hooks.hasPublishHooks());
  }

  std::optional<Packet> decodeFrame(const Frame& frame) {
    auto decoded = decode(frame, version_);
    if (!decoded) {
      refuseInput(decoded.error());
      return std::nullopt;
    }
    if (connected_) lastActivityMs = steadyMillis();
    return std::move(*decoded);
  }

  asio::awaitable<bool> handleWaitingFrame(const Frame& frame) {
    ++core_.stats.packetsReceived;
    auto packet = decodeFrame(frame);
    if (!packet) co_return false;
    if (auto* connect = std::get_if<Connect>(&*packet)) co_return co_await handleConnect(*connect);
    if (auto* publish = std::get_if<Publish>(&*packet); publish && connected_)
      co_return co_await handlePublishWithHooks(*publish);
    co_return handlePacket(*packet);
  }

  // Every packet but CONNECT and a PUBLISH that hooks take; false ends the
  // connection.
  bool handlePacket(Packet& packet) {
    if (!connected_) {
      // The first packet must be CONNECT [MQTT-3.1.0-1]; the frame reader
      // enforces it, this only guards the handling below.
      return false;
    }
    if (auto* publish = std::get_if<Publish>(&packet)) {
      PublishCheck check = checkPublish(*publish);
      if (check == PublishCheck::Accept) acceptPublish(*publish);
      return check != PublishCheck::Refused;
    }
    if (auto* ack = std::get_if<Puback>(&packet)) {
      session_->onPuback(this, ack->packetId);
      return true;
    }
    if (auto* rec = std::get_if<Pubrec>(&packet)) {
      auto outcome = session_->onPubrec(this, rec->packetId, isFailure(rec->reason));
      if (outcome == Session::PubrecOutcome::Release) {
        reply(ackPacket<Pubrel>(rec->packetId));
      } else if (outcome == Session::PubrecOutcome::Unknown && !isFailure(rec->reason)) {
        reply(ackPacket<Pubrel>(rec->packetId, ReasonCode::PacketIdentifierNotFound));
      }
      return true;
    }
    if (auto* rel = std::get_if<Pubrel>(&packet)) {
      bool known = session_->releaseInboundQoS2(rel->packetId);
      reply(ackPacket<Pubcomp>(rel->packetId, known ? ReasonCode::Success : ReasonCode::PacketIdentifierNotFound));
      return true;
    }
    if (auto* comp = std::get_if<Pubcomp>(&packet)) {
      session_->onPubcomp(this, comp->packetId);
      return true;
    }
    if (auto* subscribe = std::get_if<Subscribe>(&packet)) {
      handleSubscribe(*subscribe);
      return true;
    }
    if (auto* unsubscribe = std::get_if<Unsubscribe>(&packet)) {
      handleUnsubscribe(*unsubscribe);
      return true;
    }
    if (std::holds_alternative<Pingreq>(packet)) {
      reply(Pingresp{});
      return true;
    }
    if (auto* disconnect = std::get_if<Disconnect>(&packet)) return handleDisconnect(*disconnect);
    if (std::holds_alternative<Auth>(packet)) {
      // No authentication method is offered, so there is nothing to continue.
      protocolError(ReasonCode::ProtocolError, "AUTH ohne Authentifizierungsmethode");
      return false;
    }
    protocolError(ReasonCode::ProtocolError,
                  std::string("unerwartetes Paket ") + std::string(packetTypeName(packetType(packet))));
    return false;
  }

  // ---- CONNECT ----

  asio::awaitable<bool> handleConnect(Connect& connect) {
    if (connected_ || connecting_) {
      // A second CONNECT is a protocol violation [MQTT-3.1.0-2].
      protocolError(ReasonCode::ProtocolError, "zweites CONNECT");
      co_return false;
    }
    connecting_ = true;
    version_ = connect.version;
    reader_.connected(version_, core_.options.maximumPacketSize ? core_.options.maximumPacketSize
                                                                : kMaxRemainingLength);
    const bool v5 = version_ == ProtocolVersion::V5;

    if (v5 && connect.properties.authenticationMethod) {
      // Enhanced authentication is not offered [MQTT-4.12.0-1].
      refuseConnect(ReasonCode::BadAuthenticationMethod, connect.clientId, connect.username);
      co_return false;
    }
    if (core_.closing()) {
      refuseConnect(ReasonCode::ServerUnavailable, connect.clientId, connect.username);
      co_return false;
    }

    bool assigned = false;
    if (connect.clientId.empty()) {
      // MQTT 3.1 needs an identifier; 3.1.1 assigns one only for a clean
      // session [MQTT-3.1.3-7] [MQTT-3.1.3-8]; MQTT 5 always assigns and says
      // which [MQTT-3.2.2-16].
      if (version_ == ProtocolVersion::V31 || (version_ == ProtocolVersion::V311 && !connect.cleanStart)) {
        refuseConnect(ReasonCode::ClientIdentifierNotValid, connect.clientId, connect.username);
        co_return false;
      }
      connect.clientId = core_.assignClientId();
      assigned = true;
    }

    // What the login hook sees; shared, unchanged, once the client is in.
    info_->id = connect.clientId;
    info_->version = version_;
    info_->username = connect.username;

    const ClientInfo* client = info_.get();
    bool accepted = co_await base::net::runBlocking(core_.hookPool, [&core = core_, client, &connect] {
      return core.hooks.authenticate(*client, connect);
    });
    if (!accepted) {
      // 3.1/3.1.1 "not authorized" (5); MQTT 5 "bad user name or password".
      refuseConnect(v5 ? ReasonCode::BadUserNameOrPassword : ReasonCode::NotAuthorized, connect.clientId,
                    connect.username);
      co_return false;
    }
    if (stopped_ || ending_ || core_.closing()) co_return false;

    if (connect.will) will_ = std::make_unique<Will>(std::move(*connect.will));
    if (v5) clientMaximumPacketSize_ = connect.properties.maximumPacketSize.value_or(0);
    if (v5) clientTopicAliasMaximum_ = connect.properties.topicAliasMaximum.value_or(0);

    std::uint32_t expiry = 0;
    if (v5) {
      expiry = std::min(connect.properties.sessionExpiryInterval.value_or(0), core_.options.maxSessionExpiry);
    } else if (!connect.cleanStart) {
      expiry = Session::kNeverExpires;
    }
    std::size_t sendQuota = core_.options.maxInflightMessages;
    if (v5 && connect.properties.receiveMaximum) sendQuota = *connect.properties.receiveMaximum;

    auto opened = core_.sessions.open(info_->id, connect.cleanStart, this->shared_from_this(), info_);
    session_ = opened.session;
    session_->setExpiryInterval(expiry);
    if (opened.replaced) core_.endSession(opened.replaced);
    if (auto delayed = core_.takeDelayedWill(info_->id)) {
      // The client is back before its will was due: resuming the session
      // cancels the will, a clean start has ended the session and sends it
      // now [MQTT-3.1.3-9].
      if (!opened.present) core_.publishWill(*delayed->client, std::move(delayed->will));
    }
    if (opened.previous) {
      core_.log.info("Sitzung übernommen",
                     {{"client", info_->id}, {"listener", info_->listener}, {"remote", info_->remote}});
      // The connection that held the identifier is closed [MQTT-3.1.4-3].
      opened.previous->requestClose(ReasonCode::SessionTakenOver);
    }

    const std::uint16_t keepAlive = connect.keepAlive;
    idleLimitMs = keepAlive == 0 ? 0 : std::chrono::milliseconds(keepAliveLimit(keepAlive)).count();
    lastActivityMs = steadyMillis();
    connected_ = true;

    Connack ack;
    ack.sessionPresent = opened.present;  // never after a clean start [MQTT-3.2.2-2]
    if (v5) {
      const auto& o = core_.options;
      ack.properties.receiveMaximum = o.receiveMaximum;
      ack.properties.topicAliasMaximum = o.topicAliasMaximum;
      if (o.maximumQoS < 2) ack.properties.maximumQoS = o.maximumQoS;
      ack.properties.retainAvailable = o.retainAvailable ? 1 : 0;
      ack.properties.wildcardSubscriptionAvailable = o.wildcardSubscriptionAvailable ? 1 : 0;
      ack.properties.sharedSubscriptionAvailable = o.sharedSubscriptionAvailable ? 1 : 0;
      ack.properties.subscriptionIdentifierAvailable = o.subscriptionIdentifiersAvailable ? 1 : 0;
      if (o.maximumPacketSize) ack.properties.maximumPacketSize = o.maximumPacketSize;
      if (assigned) ack.properties.assignedClientIdentifier = info_->id;
      if (connect.properties.sessionExpiryInterval && *connect.properties.sessionExpiryInterval != expiry)
        ack.properties.sessionExpiryInterval = expiry;
    }
    reply(ack);
    session_->ready(this, sendQuota);

    auto& stats = core_.stats;
    auto now = ++stats.clientsConnected;
    ++stats.clientsTotal;
    auto max = stats.clientsMaximum.load();
    while (now > max && !stats.clientsMaximum.compare_exchange_weak(max, now)) {
    }
    core_.log.info("Client verbunden", {{"client", info_->id},
                                        {"listener", info_->listener},
                                        {"remote", info_->remote},
                                        {"protokoll", versionText(version_)},
                                        {"sitzungVorhanden", opened.present}});
    co_return true;
  }

  void refuseConnect(ReasonCode reason, const std::string& clientId, const std::optional<std::string>& username) {
    // The user name of a refused login is not logged: a password typed into
    // the user name field would otherwise end up in the log in the clear.
    std::vector<base::Field> fields{{"client", clientId}, {"listener", info_->listener}, {"remote", info_->remote}};
    fields.emplace_back("mitBenutzername", username.has_value());
    fields.emplace_back("grund", static_cast<int>(reason));
    core_.log.log(base::Level::Warn, "Anmeldung abgelehnt", fields);
    Connack refusal;
    refusal.reason = reason;
    reply(refusal);
    push(CloseAfterFlush{}, true);
    ending_ = true;
  }

  // ---- PUBLISH ----

  enum class PublishCheck {
    Accept,   // goes on to the hooks and the subscribers
    Handled,  // answered already; the connection goes on
    Refused,  // the connection ends
  };

  PublishCheck checkPublish(Publish& publish) {
    if (static_cast<std::uint8_t>(publish.qos) > core_.options.maximumQoS) {
      protocolError(ReasonCode::QoSNotSupported, "QoS über dem Maximum");
      return PublishCheck::Refused;
    }
    if (version_ == ProtocolVersion::V5 && publish.properties.topicAlias) {
      const std::uint16_t alias = *publish.properties.topicAlias;
      if (alias == 0 || alias > core_.options.topicAliasMaximum) {
        protocolError(ReasonCode::TopicAliasInvalid, "ungültiger Topic-Alias");
        return PublishCheck::Refused;
      }
      if (!aliases_) aliases_ = std::make_unique<std::unordered_map<std::uint16_t, std::string>>();
      if (publish.topic.empty()) {
        auto it = aliases_->find(alias);
        if (it == aliases_->end()) {
          protocolError(ReasonCode::ProtocolError, "unbekannter Topic-Alias");
          return PublishCheck::Refused;
        }
        publish.topic = it->second;
      } else {
        (*aliases_)[alias] = publish.topic;
      }
      publish.properties.topicAlias.reset();
    }
    if (!isValidTopicName(publish.topic)) {
      // Wildcards have no place in a topic name [MQTT-3.3.2-2].
      protocolError(ReasonCode::TopicNameInvalid, "ungültiger Topic-Name");
      return PublishCheck::Refused;
    }
    if (publish.qos == QoS::ExactlyOnce) {
      if (session_->isInboundQoS2Pending(publish.packetId)) {
        // A resent QoS 2 message that was already handled: acknowledge again,
        // deliver nothing twice.
        reply(ackPacket<Pubrec>(publish.packetId));
        return PublishCheck::Handled;
      }
      // QoS 1 messages are answered one by one before the next packet is read;
      // QoS 2 messages stay unfinished until their PUBREL, and no more than the
      // Receive Maximum we announced may be [MQTT-3.3.4-9].
      if (version_ == ProtocolVersion::V5 && session_->inboundQoS2Count() >= core_.options.receiveMaximum) {
        protocolError(ReasonCode::ReceiveMaximumExceeded, "Empfangsmaximum überschritten");
        return PublishCheck::Refused;
      }
    }
    if (isSysTopic(publish.topic)) {
      // The broker's own topics: acknowledged so the client goes on, but
      // neither stored by hooks, retained nor forwarded.
      ++core_.stats.messagesDropped;
      acknowledge(publish, ReasonCode::Success);
      return PublishCheck::Handled;
    }
    if (!core_.hooks.allowed(*info_, publish.topic, true)) {
      ++core_.stats.messagesDropped;
      acknowledge(publish, ReasonCode::NotAuthorized);
      return PublishCheck::Handled;
    }
    return PublishCheck::Accept;
  }

  asio::awaitable<bool> handlePublishWithHooks(Publish& publish) {
    PublishCheck check = checkPublish(publish);
    if (check != PublishCheck::Accept) co_return check == PublishCheck::Handled;
    const std::uint16_t packetId = publish.packetId;
    const QoS qos = publish.qos;
    std::string topic = publish.topic;
    const ClientInfo* client = info_.get();
    auto result = co_await base::net::runBlocking(core_.publishHookExecutor(), [&core = core_, client, &publish] {
      return core.hooks.publish(*client, std::move(publish));
    });
    if (!result) {
      // Not accepted: no acknowledgement, no delivery, no retain; the client
      // is disconnected and will send the message again.
      core_.log.warn("Nachricht nicht angenommen",
                     {{"client", info_->id}, {"topic", topic}, {"err", result.error()}});
      ++core_.stats.messagesDropped;
      closeWith(ReasonCode::UnspecifiedError);
      co_return false;
    }
    publish = std::move(*result);
    // The exchange is the client's: the hook may change the message but not
    // the packet id or QoS the client awaits an answer for.
    publish.packetId = packetId;
    publish.qos = qos;
    if (stopped_) co_return false;
    acceptPublish(publish);
    co_return true;
  }

  // Routes an accepted message to its subscribers and acknowledges it.
  void acceptPublish(Publish& publish) {
    ++core_.stats.messagesReceived;
    const std::uint16_t packetId = publish.packetId;
    const QoS qos = publish.qos;
    auto message = std::make_shared<Message>();
    message->publish = std::move(publish);
    message->publish.packetId = 0;
    message->publish.dup = false;
    message->origin = info_->id;
    stampExpiry(*message, core_.options.maxMessageExpiry);
    core_.route(message);
    if (qos == QoS::ExactlyOnce) session_->addInboundQoS2(packetId);
    acknowledgeIds(qos, packetId, ReasonCode::Success);
  }

  void acknowledge(const Publish& publish, ReasonCode reason) {
    if (publish.qos == QoS::ExactlyOnce && !isFailure(reason)) session_->addInboundQoS2(publish.packetId);
    acknowledgeIds(publish.qos, publish.packetId, reason);
  }

  void acknowledgeIds(QoS qos, std::uint16_t packetId, ReasonCode reason) {
    if (qos == QoS::AtLeastOnce) reply(ackPacket<Puback>(packetId, reason));
    if (qos == QoS::ExactlyOnce) reply(ackPacket<Pubrec>(packetId, reason));
  }

  // ---- SUBSCRIBE / UNSUBSCRIBE ----

  void handleSubscribe(const Subscribe& subscribe) {
    const bool v5 = version_ == ProtocolVersion::V5;
    Suback ack;
    ack.packetId = subscribe.packetId;
    std::optional<std::uint32_t> identifier;
    if (!subscribe.properties.subscriptionIdentifiers.empty())
      identifier = subscribe.properties.subscriptionIdentifiers.front();

    struct Granted {
      std::string filter;
      Subscription subscription;
      bool fresh;
    };
    std::vector<Granted> granted;
    for (const auto& entry : subscribe.entries) {
      auto shared = parseSharedSubscription(entry.filter);
      if (!isValidTopicFilter(entry.filter)) {
        ack.reasons.push_back(v5 ? ReasonCode::TopicFilterInvalid : ReasonCode::UnspecifiedError);
        continue;
      }
      std::string_view matchFilter = shared ? shared->filter : std::string_view(entry.filter);
      if (!core_.hooks.allowed(*info_, matchFilter, false)) {
        ack.reasons.push_back(v5 ? ReasonCode::NotAuthorized : ReasonCode::UnspecifiedError);
        continue;
      }
      Subscription subscription{entry.options, identifier};
      auto maxQoS = static_cast<QoS>(core_.options.maximumQoS);
      subscription.options.qos = std::min(subscription.options.qos, maxQoS);
      bool fresh = core_.subscriptions.add(entry.filter, session_, subscription);
      session_->rememberFilter(entry.filter);
      ack.reasons.push_back(static_cast<ReasonCode>(subscription.options.qos));
      // Retained messages are not sent for shared subscriptions.
      if (!shared) granted.push_back(Granted{entry.filter, subscription, fresh});
    }
    if (session_->discarded()) {
      // Taken over by a clean start meanwhile: leave nothing behind.
      for (const auto& entry : subscribe.entries) core_.subscriptions.remove(entry.filter, session_.get());
    }
    // The SUBACK goes out before the retained messages of its subscriptions.
    reply(ack);
    for (const auto& g : granted) {
      auto handling = g.subscription.options.retainHandling;
      if (handling == RetainHandling::DoNotSend) continue;
      if (handling == RetainHandling::SendOnNewSubscribe && !g.fresh) continue;
      core_.sendRetained(session_, g.filter, g.subscription);
    }
  }

  void handleUnsubscribe(const Unsubscribe& unsubscribe) {
    Unsuback ack;
    ack.packetId = unsubscribe.packetId;
    for (const auto& filter : unsubscribe.filters) {
      bool existed = core_.subscriptions.remove(filter, session_.get());
      session_->forgetFilter(filter);
      ack.reasons.push_back(existed ? ReasonCode::Success : ReasonCode::NoSubscriptionExisted);
    }
    reply(ack);
  }

  // ---- DISCONNECT and errors ----

  bool handleDisconnect(const Disconnect& disconnect) {
    if (version_ == ProtocolVersion::V5 && disconnect.properties.sessionExpiryInterval) {
      std::uint32_t requested = *disconnect.properties.sessionExpiryInterval;
      if (session_->expiryInterval() == 0 && requested != 0) {
        // A session that was to end with the connection cannot be extended
        // at its end [MQTT-3.14.2-2].
        protocolError(ReasonCode::ProtocolError, "Sitzungsdauer beim Trennen verlängert");
        return false;
      }
      session_->setExpiryInterval(std::min(requested, core_.options.maxSessionExpiry));
    }
    // A normal DISCONNECT discards the will [MQTT-3.14.4-3]; MQTT 5 may ask for it.
    if (!(version_ == ProtocolVersion::V5 && disconnect.reason == ReasonCode::DisconnectWithWillMessage))
      will_.reset();
    push(CloseAfterFlush{}, true);
    ending_ = true;
    return false;
  }

  void refuseInput(const DecodeError& error) {
    core_.log.warn("Protokollfehler", {{"client", info_->id.empty() ? std::string("-") : info_->id},
                                       {"listener", info_->listener},
                                       {"remote", info_->remote},
                                       {"err", error.message}});
    if (auto reply = replyPacket(error)) {
      std::string bytes;
      if (encode(*reply, error.replyVersion, bytes)) {
        ++core_.stats.packetsSent;
        push(std::move(bytes), true);
      }
    }
    push(CloseAfterFlush{}, true);
    ending_ = true;
  }

  void protocolError(ReasonCode reason, std::string text) {
    core_.log.warn("Protokollfehler", {{"client", info_->id.empty() ? std::string("-") : info_->id},
                                       {"listener", info_->listener},
                                       {"remote", info_->remote},
                                       {"err", text}});
    closeWith(reason);
  }

  void closeWith(ReasonCode reason) {
    if (version_ == ProtocolVersion::V5 && connected_) reply(disconnectPacket(reason));
    push(CloseAfterFlush{}, true);
    ending_ = true;
  }

  // The reader has ended: publish the will if the client did not leave
  // cleanly, leave the session and let the writer flush and close.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (connected_) {
      connected_ = false;
      const bool owner = session_->detach(this);
      // A connection that took the session over and resumed it is the client
      // back in time: no will then [MQTT-3.1.3-9]. Replaced by a clean start,
      // the session has ended and the will goes out.
      const bool resumedElsewhere = !owner && !session_->discarded();
      const std::uint32_t sessionExpiry = session_->expiryInterval();
      if (will_ && !resumedElsewhere) {
        const std::uint32_t delay = will_->properties.willDelayInterval.value_or(0);
        if (owner && delay > 0 && sessionExpiry > 0) {
          // Held back until the delay has passed or the session ends, and
          // dropped when the client returns to its session in time
          // [MQTT-3.1.3-9].
          const auto wait = std::chrono::seconds(std::min(delay, sessionExpiry));
          core_.delayWill(info_->id, {info_, std::move(*will_), Message::Clock::now() + wait});
          will_.reset();
        } else {
          core_.publishWill(*info_, std::move(*will_));
          will_.reset();
        }
      }
      if (owner && sessionExpiry == 0 && core_.sessions.removeIfOffline(session_)) core_.endSession(session_);
      --core_.stats.clientsConnected;
      core_.log.info("Client getrennt",
                     {{"client", info_->id}, {"listener", info_->listener}, {"remote", info_->remote}});
    }
    push(CloseAfterFlush{}, true);
    closeDeadlineMs.store(steadyMillis() + kCloseGraceMs);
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
        append(item, buffer);
        if (buffer.size() >= core_.options.writeBufferSize && !co_await flush(buffer)) {
          failed = true;
          break;
        }
      }
      if (!failed && !buffer.empty() && !co_await flush(buffer)) failed = true;
      if (failed || closeAfter || stopped_) co_return false;
    }
  }

  void append(Outbound& item, std::string& buffer) {
    if (auto* bytes = std::get_if<std::string>(&item)) {
      buffer += *bytes;  // control packets, counted when they were made
      return;
    }
    auto& out = std::get<OutgoingPublish>(item);
    if (!out.message) return;
    Publish publish = out.message->publish;
    publish.qos = out.qos;
    publish.packetId = out.packetId;
    publish.dup = out.dup;
    publish.retain = out.retain;
    publish.properties.subscriptionIdentifiers = out.subscriptionIds;
    // The expiry interval counts down while the message waits here [MQTT-3.3.2-6].
    publish.properties.messageExpiryInterval = out.message->remainingExpiry(Message::Clock::now());
    auto alias = useTopicAlias(publish);
    const std::size_t before = buffer.size();
    if (!encode(publish, version_, buffer)) return;
    if (alias && !alias->mapped && tooLargeForClient(buffer.size() - before)) {
      // Announcing an alias adds its property to the topic: rather than drop
      // a message that fits without it, send it without an alias.
      buffer.resize(before);
      publish.properties.topicAlias.reset();
      alias.reset();
      if (!encode(publish, version_, buffer)) return;
    }
    if (tooLargeForClient(buffer.size() - before)) {
      // Larger than the client accepts: not sent, and handled as if it had
      // been delivered [MQTT-3.1.2-24] [MQTT-3.1.2-25]. The client learnt no
      // alias from it, so none is recorded.
      buffer.resize(before);
      ++core_.stats.messagesDropped;
      if (out.qos != QoS::AtMostOnce && session_) session_->completeUnsent(this, out.packetId);
      return;
    }
    if (alias) outboundAliases_->record(out.message->publish.topic, *alias);
    ++core_.stats.packetsSent;
    ++core_.stats.messagesSent;
  }

  bool tooLargeForClient(std::size_t packetSize) const {
    return clientMaximumPacketSize_ != 0 && packetSize > clientMaximumPacketSize_;
  }

  // Gives `publish` a topic alias if the client takes them, and an empty topic
  // name when the client knows the alias already. A client that allows none
  // gets none [MQTT-3.1.2-27]; no alias is above its Topic Alias Maximum
  // [MQTT-3.1.2-26] [MQTT-3.3.2-11]. The table is this connection's, so a new
  // connection, resuming a session or not, starts without aliases. Called by
  // the writer alone, so the table needs no lock.
  std::optional<OutboundTopicAliases::Choice> useTopicAlias(Publish& publish) {
    // Whatever alias the publisher used meant something on its own connection only.
    publish.properties.topicAlias.reset();
    if (clientTopicAliasMaximum_ == 0) return std::nullopt;
    if (!outboundAliases_)
      outboundAliases_ = std::make_unique<OutboundTopicAliases>(
          std::min(clientTopicAliasMaximum_, kMaxOutboundTopicAliases));
    const auto choice = outboundAliases_->choose(publish.topic);
    publish.properties.topicAlias = choice.alias;
    if (choice.mapped) publish.topic.clear();
    return choice;
  }

  asio::awaitable<bool> flush(std::string& buffer) {
    if (stopped_) co_return false;
    auto ec = co_await transport_.writeAll(buffer);
    core_.stats.bytesSent += buffer.size();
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

  BrokerCore& core_;
  Transport transport_;
  FrameReader reader_;
  // Listener, remote address and, from CONNECT on, the client's identity.
  std::shared_ptr<ClientInfo> info_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<Will> will_;
  std::unique_ptr<std::unordered_map<std::uint16_t, std::string>> aliases_;
  ProtocolVersion version_ = ProtocolVersion::V311;
  std::atomic<bool> connected_{false};
  bool connecting_ = false;
  bool ending_ = false;    // the reader handles no further packet
  bool finished_ = false;
  bool stopped_ = false;

  std::uint32_t clientMaximumPacketSize_ = 0;  // 0: the client set no limit
  std::uint16_t clientTopicAliasMaximum_ = 0;  // 0: the client takes no topic aliases
  // The topic aliases towards the client, made on the first delivery that uses one.
  std::unique_ptr<OutboundTopicAliases> outboundAliases_;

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
void start(BrokerCore& core, Transport transport, std::string listener, std::string remote) {
  auto connection =
      std::make_shared<Connection<Transport>>(core, std::move(transport), std::move(listener), std::move(remote));
  connection->start();
}

}  // namespace

void startConnection(BrokerCore& core, TcpTransport transport, std::string listener, std::string remote) {
  start(core, std::move(transport), std::move(listener), std::move(remote));
}

void startConnection(BrokerCore& core, TlsTransport transport, std::string listener, std::string remote) {
  start(core, std::move(transport), std::move(listener), std::move(remote));
}

}  // namespace mqtt
