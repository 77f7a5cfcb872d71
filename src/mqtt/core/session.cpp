#include "mqtt/core/session.hpp"

#include <algorithm>
#include <utility>

namespace mqtt {

namespace {

OutgoingPublish outgoing(MessagePtr message, QoS qos, bool retain, std::uint16_t packetID,
                         std::vector<std::uint32_t> subscriptionIDs) {
  OutgoingPublish out;
  out.message = std::move(message);
  out.qos = qos;
  out.retain = retain;
  out.packetID = packetID;
  out.subscriptionIDs = std::move(subscriptionIDs);
  return out;
}

}  // namespace

Session::Session(std::string clientID, SessionLimits limits)
    : clientID_(std::move(clientID)), limits_(limits) {}

std::shared_ptr<ClientLink> Session::claim(std::shared_ptr<ClientLink> peer, std::shared_ptr<const ClientInfo> info) {
  std::lock_guard lock(mutex_);
  auto previous = std::move(peer_);
  peer_ = std::move(peer);
  info_ = std::move(info);
  ready_ = false;
  return previous;
}

void Session::ready(const ClientLink* peer, std::size_t sendQuota) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer) || discarded_) return;
  ready_ = true;
  sendQuota_ = std::min(std::max<std::size_t>(sendQuota, 1), limits_.maxInflight);
  if (!out_) return;
  // Unacknowledged messages go out again, in their original order, a PUBLISH
  // with DUP set or, once PUBREC has arrived, the PUBREL [MQTT-4.4.0-1].
  for (auto& entry : out_->inflight) {
    if (entry.released) {
      Pubrel release;
      release.packetID = entry.publish.packetID;
      peer_->sendControl(release);
      continue;
    }
    entry.publish.dup = true;
    peer_->enqueue(entry.publish);
  }
  sendFromQueueLocked();
}

bool Session::detach(const ClientLink* peer) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer)) return false;
  peer_.reset();
  ready_ = false;
  offlineSince_ = Clock::now();
  return true;
}

bool Session::online() const {
  std::lock_guard lock(mutex_);
  return peer_ != nullptr;
}

Session::OutboundQoSState& Session::outboundLocked() {
  if (!out_) out_ = std::make_unique<OutboundQoSState>();
  return *out_;
}

std::uint16_t Session::nextPacketIDLocked() {
  // At most maxInflight (< 65535) ids are in use, so a free one exists.
  OutboundQoSState& out = *out_;
  do {
    out.lastPacketID = static_cast<std::uint16_t>(out.lastPacketID == 0xFFFF ? 1 : out.lastPacketID + 1);
  } while (out.usedPacketIDs.contains(out.lastPacketID));
  return out.lastPacketID;
}

bool Session::deliver(const MessagePtr& message, QoS qos, bool retain, std::vector<std::uint32_t> subscriptionIDs) {
  std::lock_guard lock(mutex_);
  if (discarded_) return false;
  const bool sendable = peer_ && ready_;
  if (qos == QoS::AtMostOnce) {
    if (!sendable) return true;  // QoS 0 is not kept for offline clients
    peer_->enqueue(outgoing(message, qos, retain, 0, std::move(subscriptionIDs)));
    return true;
  }
  OutboundQoSState& state = outboundLocked();
  if (sendable && state.queue.empty() && state.inflight.size() < sendQuota_) {
    OutgoingPublish out = outgoing(message, qos, retain, nextPacketIDLocked(), std::move(subscriptionIDs));
    state.usedPacketIDs.insert(out.packetID);
    state.inflight.push_back(Inflight{out, false});
    peer_->enqueue(std::move(out));
    return true;
  }
  if (state.queuedCount >= limits_.maxQueued) {
    if (!std::exchange(state.overflowing, true)) state.overflowNotice = true;
    return false;
  }
  state.queue.push_back(Queued{message, qos, retain, std::move(subscriptionIDs)});
  ++state.queuedCount;
  return true;
}

bool Session::takeOverflowNotice() {
  std::lock_guard lock(mutex_);
  return out_ && std::exchange(out_->overflowNotice, false);
}

void Session::sendFromQueueLocked() {
  if (!peer_ || !ready_ || !out_) return;
  OutboundQoSState& state = *out_;
  const auto now = Message::Clock::now();
  while (!state.queue.empty() && state.inflight.size() < sendQuota_) {
    Queued next = std::move(state.queue.front());
    state.queue.pop_front();
    --state.queuedCount;
    if (state.queuedCount < limits_.maxQueued) state.overflowing = false;
    // An expired message whose delivery has not started is dropped [MQTT-3.3.2-5].
    if (next.message->expired(now)) continue;
    OutgoingPublish out = outgoing(std::move(next.message), next.qos, next.retain, nextPacketIDLocked(),
                                   std::move(next.subscriptionIDs));
    state.usedPacketIDs.insert(out.packetID);
    state.inflight.push_back(Inflight{out, false});
    peer_->enqueue(std::move(out));
  }
}

bool Session::findInflightLocked(std::uint16_t packetID, InflightIt& at) {
  if (!out_) return false;
  // Acknowledgements mostly arrive in order: the front is the usual hit.
  auto& inflight = out_->inflight;
  at = std::find_if(inflight.begin(), inflight.end(),
                    [packetID](const Inflight& e) { return e.publish.packetID == packetID; });
  return at != inflight.end();
}

// Ends an exchange: its packet id is free again and the window has room.
void Session::eraseInflightLocked(InflightIt at) {
  out_->usedPacketIDs.erase(at->publish.packetID);
  out_->inflight.erase(at);
  sendFromQueueLocked();
}

bool Session::onPuback(const ClientLink* peer, std::uint16_t packetID, MessagePtr* completed) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer)) return false;
  InflightIt entry;
  if (!findInflightLocked(packetID, entry) || entry->publish.qos != QoS::AtLeastOnce) return false;
  if (completed) *completed = entry->publish.message;
  eraseInflightLocked(entry);
  return true;
}

Session::PubrecOutcome Session::onPubrec(const ClientLink* peer, std::uint16_t packetID, bool refused) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer)) return PubrecOutcome::Ended;
  InflightIt entry;
  if (!findInflightLocked(packetID, entry) || entry->publish.qos != QoS::ExactlyOnce) return PubrecOutcome::Unknown;
  if (refused) {
    // A PUBREC with a failure reason code ends the exchange: no PUBREL follows.
    eraseInflightLocked(entry);
    return PubrecOutcome::Ended;
  }
  entry->released = true;
  // From here on only the packet id matters, not the message.
  entry->publish.message.reset();
  entry->publish.subscriptionIDs.clear();
  return PubrecOutcome::Release;
}

bool Session::onPubcomp(const ClientLink* peer, std::uint16_t packetID) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer)) return false;
  InflightIt entry;
  if (!findInflightLocked(packetID, entry) || !entry->released) return false;
  eraseInflightLocked(entry);
  return true;
}

std::size_t Session::discardExpired(Message::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!out_) return 0;
  OutboundQoSState& state = *out_;
  std::size_t dropped = 0;
  dropped += std::erase_if(state.inflight, [&](const Inflight& entry) {
    if (entry.released || !entry.publish.message || !entry.publish.message->expired(now)) return false;
    state.usedPacketIDs.erase(entry.publish.packetID);
    return true;
  });
  const auto queued = std::erase_if(state.queue, [&](const Queued& entry) { return entry.message->expired(now); });
  state.queuedCount -= queued;
  dropped += queued;
  if (state.queuedCount < limits_.maxQueued) state.overflowing = false;
  if (dropped) sendFromQueueLocked();
  return dropped;
}

void Session::completeUnsent(const ClientLink* peer, std::uint16_t packetID) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer)) return;
  InflightIt entry;
  if (!findInflightLocked(packetID, entry) || entry->released) return;
  eraseInflightLocked(entry);
}

std::size_t Session::inboundQoS2Count() const {
  std::lock_guard lock(mutex_);
  return inboundQoS2_ ? inboundQoS2_->size() : 0;
}

bool Session::isInboundQoS2Pending(std::uint16_t packetID) const {
  std::lock_guard lock(mutex_);
  return inboundQoS2_ && inboundQoS2_->contains(packetID);
}

void Session::addInboundQoS2(std::uint16_t packetID) {
  std::lock_guard lock(mutex_);
  if (!inboundQoS2_) inboundQoS2_ = std::make_unique<std::unordered_set<std::uint16_t>>();
  inboundQoS2_->insert(packetID);
}

bool Session::releaseInboundQoS2(std::uint16_t packetID) {
  std::lock_guard lock(mutex_);
  return inboundQoS2_ && inboundQoS2_->erase(packetID) > 0;
}

void Session::rememberFilter(const std::string& filter) {
  std::lock_guard lock(mutex_);
  if (!filters_) filters_ = std::make_unique<std::set<std::string>>();
  filters_->insert(filter);
}

void Session::forgetFilter(const std::string& filter) {
  std::lock_guard lock(mutex_);
  if (filters_) filters_->erase(filter);
}

std::vector<std::string> Session::filters() const {
  std::lock_guard lock(mutex_);
  if (!filters_) return {};
  return {filters_->begin(), filters_->end()};
}

void Session::setExpiryInterval(std::uint32_t seconds) {
  std::lock_guard lock(mutex_);
  expiryInterval_ = seconds;
}

std::uint32_t Session::expiryInterval() const {
  std::lock_guard lock(mutex_);
  return expiryInterval_;
}

bool Session::expired(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (peer_ || expiryInterval_ == kNeverExpires) return false;
  return now - offlineSince_ >= std::chrono::seconds(expiryInterval_);
}

void Session::discard() {
  std::lock_guard lock(mutex_);
  discarded_ = true;
  out_.reset();
}

bool Session::discarded() const {
  std::lock_guard lock(mutex_);
  return discarded_;
}

std::shared_ptr<const ClientInfo> Session::clientInfo() const {
  std::lock_guard lock(mutex_);
  return info_;
}

std::size_t Session::inflightCount() const {
  std::lock_guard lock(mutex_);
  return out_ ? out_->inflight.size() : 0;
}

std::size_t Session::queuedCount() const {
  std::lock_guard lock(mutex_);
  return out_ ? out_->queuedCount : 0;
}

}  // namespace mqtt
