#include "mqtt/session.hpp"

#include <algorithm>
#include <utility>

namespace mqtt {

namespace {

OutgoingPublish outgoing(MessagePtr message, QoS qos, bool retain, std::uint16_t packetId,
                         std::vector<std::uint32_t> subscriptionIds) {
  OutgoingPublish out;
  out.message = std::move(message);
  out.qos = qos;
  out.retain = retain;
  out.packetId = packetId;
  out.subscriptionIds = std::move(subscriptionIds);
  return out;
}

}  // namespace

Session::Session(std::string clientId, SessionLimits limits)
    : clientId_(std::move(clientId)), limits_(limits) {}

std::shared_ptr<Peer> Session::claim(std::shared_ptr<Peer> peer, std::shared_ptr<const ClientInfo> info) {
  std::lock_guard lock(mutex_);
  auto previous = std::move(peer_);
  peer_ = std::move(peer);
  info_ = std::move(info);
  ready_ = false;
  return previous;
}

void Session::ready(const Peer* peer, std::size_t sendQuota) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer) || discarded_) return;
  ready_ = true;
  sendQuota_ = std::min(std::max<std::size_t>(sendQuota, 1), limits_.maxInflight);
  // Unacknowledged messages go out again, in their original order, a PUBLISH
  // with DUP set or, once PUBREC has arrived, the PUBREL [MQTT-4.4.0-1].
  for (auto& entry : inflight_) {
    if (entry.released) {
      Pubrel release;
      release.packetId = entry.publish.packetId;
      peer_->sendControl(release);
      continue;
    }
    entry.publish.dup = true;
    peer_->enqueue(entry.publish);
  }
  sendFromQueueLocked();
}

bool Session::detach(const Peer* peer) {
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

std::uint16_t Session::nextPacketIdLocked() {
  // At most maxInflight (< 65535) ids are in use, so a free one exists.
  do {
    lastPacketId_ = static_cast<std::uint16_t>(lastPacketId_ == 0xFFFF ? 1 : lastPacketId_ + 1);
  } while (usedPacketIds_.contains(lastPacketId_));
  return lastPacketId_;
}

bool Session::deliver(const MessagePtr& message, QoS qos, bool retain, std::vector<std::uint32_t> subscriptionIds) {
  std::lock_guard lock(mutex_);
  if (discarded_) return false;
  const bool sendable = peer_ && ready_;
  if (qos == QoS::AtMostOnce) {
    if (!sendable) return true;  // QoS 0 is not kept for offline clients
    peer_->enqueue(outgoing(message, qos, retain, 0, std::move(subscriptionIds)));
    return true;
  }
  if (sendable && queue_.empty() && inflight_.size() < sendQuota_) {
    OutgoingPublish out = outgoing(message, qos, retain, nextPacketIdLocked(), std::move(subscriptionIds));
    usedPacketIds_.insert(out.packetId);
    inflight_.push_back(Inflight{out, false});
    peer_->enqueue(std::move(out));
    return true;
  }
  if (queuedCount_ >= limits_.maxQueued) {
    if (!std::exchange(overflowing_, true)) overflowNotice_ = true;
    return false;
  }
  queue_.push_back(Queued{message, qos, retain, std::move(subscriptionIds)});
  ++queuedCount_;
  return true;
}

bool Session::takeOverflowNotice() {
  std::lock_guard lock(mutex_);
  return std::exchange(overflowNotice_, false);
}

void Session::sendFromQueueLocked() {
  if (!peer_ || !ready_) return;
  const auto now = Message::Clock::now();
  while (!queue_.empty() && inflight_.size() < sendQuota_) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    --queuedCount_;
    if (queuedCount_ < limits_.maxQueued) overflowing_ = false;
    // An expired message whose delivery has not started is dropped [MQTT-3.3.2-5].
    if (next.message->expired(now)) continue;
    OutgoingPublish out = outgoing(std::move(next.message), next.qos, next.retain, nextPacketIdLocked(),
                                   std::move(next.subscriptionIds));
    usedPacketIds_.insert(out.packetId);
    inflight_.push_back(Inflight{out, false});
    peer_->enqueue(std::move(out));
  }
}

std::list<Session::Inflight>::iterator Session::findInflightLocked(std::uint16_t packetId) {
  // Acknowledgements mostly arrive in order: the front is the usual hit.
  return std::find_if(inflight_.begin(), inflight_.end(),
                      [packetId](const Inflight& e) { return e.publish.packetId == packetId; });
}

bool Session::onPuback(const Peer* peer, std::uint16_t packetId) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer)) return false;
  auto it = findInflightLocked(packetId);
  if (it == inflight_.end() || it->publish.qos != QoS::AtLeastOnce) return false;
  usedPacketIds_.erase(packetId);
  inflight_.erase(it);
  sendFromQueueLocked();
  return true;
}

Session::PubrecOutcome Session::onPubrec(const Peer* peer, std::uint16_t packetId, bool refused) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer)) return PubrecOutcome::Ended;
  auto it = findInflightLocked(packetId);
  if (it == inflight_.end() || it->publish.qos != QoS::ExactlyOnce) return PubrecOutcome::Unknown;
  if (refused) {
    // A PUBREC with a failure reason code ends the exchange: no PUBREL follows.
    usedPacketIds_.erase(packetId);
    inflight_.erase(it);
    sendFromQueueLocked();
    return PubrecOutcome::Ended;
  }
  it->released = true;
  // From here on only the packet id matters, not the message.
  it->publish.message.reset();
  it->publish.subscriptionIds.clear();
  return PubrecOutcome::Release;
}

bool Session::onPubcomp(const Peer* peer, std::uint16_t packetId) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer)) return false;
  auto it = findInflightLocked(packetId);
  if (it == inflight_.end() || !it->released) return false;
  usedPacketIds_.erase(packetId);
  inflight_.erase(it);
  sendFromQueueLocked();
  return true;
}

std::size_t Session::discardExpired(Message::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::size_t dropped = 0;
  dropped += std::erase_if(inflight_, [&](const Inflight& entry) {
    if (entry.released || !entry.publish.message || !entry.publish.message->expired(now)) return false;
    usedPacketIds_.erase(entry.publish.packetId);
    return true;
  });
  const auto queued = std::erase_if(queue_, [&](const Queued& entry) { return entry.message->expired(now); });
  queuedCount_ -= queued;
  dropped += queued;
  if (queuedCount_ < limits_.maxQueued) overflowing_ = false;
  if (dropped) sendFromQueueLocked();
  return dropped;
}

void Session::completeUnsent(const Peer* peer, std::uint16_t packetId) {
  std::lock_guard lock(mutex_);
  if (!ownedBy(peer)) return;
  auto it = findInflightLocked(packetId);
  if (it == inflight_.end() || it->released) return;
  usedPacketIds_.erase(packetId);
  inflight_.erase(it);
  sendFromQueueLocked();
}

std::size_t Session::inboundQoS2Count() const {
  std::lock_guard lock(mutex_);
  return inboundQoS2_.size();
}

bool Session::isInboundQoS2Pending(std::uint16_t packetId) const {
  std::lock_guard lock(mutex_);
  return inboundQoS2_.contains(packetId);
}

void Session::addInboundQoS2(std::uint16_t packetId) {
  std::lock_guard lock(mutex_);
  inboundQoS2_.insert(packetId);
}

bool Session::releaseInboundQoS2(std::uint16_t packetId) {
  std::lock_guard lock(mutex_);
  return inboundQoS2_.erase(packetId) > 0;
}

void Session::rememberFilter(const std::string& filter) {
  std::lock_guard lock(mutex_);
  filters_.insert(filter);
}

void Session::forgetFilter(const std::string& filter) {
  std::lock_guard lock(mutex_);
  filters_.erase(filter);
}

std::vector<std::string> Session::filters() const {
  std::lock_guard lock(mutex_);
  return {filters_.begin(), filters_.end()};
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
  inflight_.clear();
  queue_.clear();
  queuedCount_ = 0;
  usedPacketIds_.clear();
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
  return inflight_.size();
}

std::size_t Session::queuedCount() const {
  std::lock_guard lock(mutex_);
  return queuedCount_;
}

}  // namespace mqtt
