#include "mqtt/net/protocol_connection.hpp"

#include <chrono>
#include <variant>

#include "mqtt/protocol/topic.hpp"

namespace mqtt {

namespace asio = boost::asio;

ProtocolConnection::ProtocolConnection(BrokerCore& core, ListenerStats& listenerStats, std::string listener,
                                       std::string remote, bool tls)
    : core_(core),
      listenerStats_(listenerStats),
      reader_(FrameReader::forNewConnection(core.options().maxConnectPacketSize)),
      info_(std::make_shared<ClientInfo>()) {
  info_->listener = std::move(listener);
  info_->remote = std::move(remote);
  info_->tls = tls;
}

void ProtocolConnection::requestClose(ReasonCode reason) {
  if (connected_.load() && version_ == ProtocolVersion::V5) sendControl(disconnectPacket(reason));
  enqueue(CloseAfterFlush{});
  closeDeadlineMs.store(steadyMillis() + kCloseGraceMs);
}

void ProtocolConnection::logFailure(const std::exception& e) {
  core_.log().error("Verbindungsfehler", {{"client", info_->id}, {"remote", info_->remote}, {"err", e.what()}});
}

void ProtocolConnection::logHeldBack() {
  core_.log().warn("Client liest nicht mit, Empfang angehalten",
                   {{"client", info_->id.empty() ? std::string("-") : info_->id},
                    {"remote", info_->remote},
                    {"limit", core_.options().maxOutboundBytes}});
}

ProtocolConnection::Step ProtocolConnection::handleInput(std::string_view& input, Frame& frame) {
  while (!stopped_ && !ending_) {
    auto next = reader_.read(input);
    if (!next) {
      refuseInput(next.error());
      return Step::Stop;
    }
    if (!*next) return Step::Drained;
    frame = **next;
    if (waitsForHook(frame)) return Step::Wait;
    ++core_.stats().packetsReceived;
    auto packet = decodeFrame(frame);
    if (!packet || !handlePacket(*packet)) return Step::Stop;
  }
  return Step::Stop;
}

bool ProtocolConnection::waitsForHook(const Frame& frame) const {
  return frame.type() == PacketType::Connect ||
         (frame.type() == PacketType::Publish && core_.hasPublishHooks());
}

std::optional<Packet> ProtocolConnection::decodeFrame(const Frame& frame) {
  auto decoded = decode(frame, version_);
  if (!decoded) {
    refuseInput(decoded.error());
    return std::nullopt;
  }
  if (connected_) lastActivityMs = steadyMillis();
  return std::move(*decoded);
}

asio::awaitable<bool> ProtocolConnection::handleWaitingFrame(const Frame& frame) {
  ++core_.stats().packetsReceived;
  auto packet = decodeFrame(frame);
  if (!packet) co_return false;
  if (auto* connect = std::get_if<Connect>(&*packet)) co_return co_await handleConnect(*connect);
  if (auto* publish = std::get_if<Publish>(&*packet); publish && connected_)
    co_return co_await handlePublishWithHooks(*publish);
  co_return handlePacket(*packet);
}

bool ProtocolConnection::handlePacket(Packet& packet) {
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

bool ProtocolConnection::handleDisconnect(const Disconnect& disconnect) {
  if (version_ == ProtocolVersion::V5 && disconnect.properties.sessionExpiryInterval) {
    std::uint32_t requested = *disconnect.properties.sessionExpiryInterval;
    if (session_->expiryInterval() == 0 && requested != 0) {
      // A session that was to end with the connection cannot be extended
      // at its end [MQTT-3.14.2-2].
      protocolError(ReasonCode::ProtocolError, "Sitzungsdauer beim Trennen verlängert");
      return false;
    }
    session_->setExpiryInterval(std::min(requested, core_.options().maxSessionExpiry));
  }
  // A normal DISCONNECT discards the will [MQTT-3.14.4-3]; MQTT 5 may ask for it.
  if (!(version_ == ProtocolVersion::V5 && disconnect.reason == ReasonCode::DisconnectWithWillMessage))
    will_.reset();
  queueOwn(CloseAfterFlush{});
  ending_ = true;
  return false;
}

void ProtocolConnection::countRefusal(std::atomic<std::uint64_t> ListenerStats::*reason) {
  if (!connected_) base::countOne(listenerStats_.*reason);
}

void ProtocolConnection::refuseInput(const DecodeError& error) {
  countRefusal(&ListenerStats::refusedProtocol);
  core_.log().warn("Protokollfehler", {{"client", info_->id.empty() ? std::string("-") : info_->id},
                                       {"listener", info_->listener},
                                       {"remote", info_->remote},
                                       {"err", error.message}});
  if (auto reply = replyPacket(error)) {
    std::string bytes;
    if (encode(*reply, error.replyVersion, bytes)) {
      ++core_.stats().packetsSent;
      queueOwn(std::move(bytes));
    }
  }
  queueOwn(CloseAfterFlush{});
  ending_ = true;
}

void ProtocolConnection::protocolError(ReasonCode reason, std::string text) {
  countRefusal(&ListenerStats::refusedProtocol);
  core_.log().warn("Protokollfehler", {{"client", info_->id.empty() ? std::string("-") : info_->id},
                                       {"listener", info_->listener},
                                       {"remote", info_->remote},
                                       {"err", text}});
  closeWith(reason);
}

void ProtocolConnection::closeWith(ReasonCode reason) {
  if (version_ == ProtocolVersion::V5 && connected_) reply(disconnectPacket(reason));
  queueOwn(CloseAfterFlush{});
  ending_ = true;
}

void ProtocolConnection::finish() {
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
    if (owner && sessionExpiry == 0) core_.endSessionIfOffline(session_);
    --core_.stats().clientsConnected;
    core_.log().info("Client getrennt",
                     {{"client", info_->id}, {"listener", info_->listener}, {"remote", info_->remote}});
  }
  queueOwn(CloseAfterFlush{});
  closeDeadlineMs.store(steadyMillis() + kCloseGraceMs);
}

// ---- deliveries ----

void ProtocolConnection::appendOutbound(Outbound& item, std::string& buffer) {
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
    ++core_.stats().messagesDropped;
    if (out.qos != QoS::AtMostOnce && session_) session_->completeUnsent(this, out.packetId);
    return;
  }
  if (alias) outboundAliases_->record(out.message->publish.topic, *alias);
  ++core_.stats().packetsSent;
  ++core_.stats().messagesSent;
}

bool ProtocolConnection::tooLargeForClient(std::size_t packetSize) const {
  return clientMaximumPacketSize_ != 0 && packetSize > clientMaximumPacketSize_;
}

// Gives `publish` a topic alias if the client takes them, and an empty topic
// name when the client knows the alias already. A client that allows none
// gets none [MQTT-3.1.2-27]; no alias is above its Topic Alias Maximum
// [MQTT-3.1.2-26] [MQTT-3.3.2-11]. The table is this connection's, so a new
// connection, resuming a session or not, starts without aliases. Called by
// the writer alone, so the table needs no lock.
std::optional<OutboundTopicAliases::Choice> ProtocolConnection::useTopicAlias(Publish& publish) {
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

}  // namespace mqtt
