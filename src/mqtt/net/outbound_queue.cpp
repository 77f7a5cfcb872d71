#include "mqtt/net/outbound_queue.hpp"

#include <variant>

namespace mqtt {

namespace {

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

const OutgoingPublish* qos0Publish(const Outbound& item) {
  const auto* publish = std::get_if<OutgoingPublish>(&item);
  return publish && publish->qos == QoS::AtMostOnce ? publish : nullptr;
}

}  // namespace

OutboundQueue::Pushed OutboundQueue::push(Outbound item) {
  Pushed pushed;
  std::lock_guard lock(mutex_);
  if (state_ == State::Closed || closingLocked()) return pushed;
  // Replies held back so far go first.
  moveCorkLocked();
  if (const auto* publish = qos0Publish(item)) {
    // A subscriber that does not keep up loses QoS 0 messages once its queue
    // holds its packet limit or its byte limit; QoS 1/2 are bounded by its
    // in-flight window and session queue, control packets always go.
    const std::size_t bytes = queuedBytes(*publish);
    if (queue_.size() >= limits_.maxQueuedMessages || queuedQoS0Bytes_ + bytes > limits_.maxQueuedQoS0Bytes) {
      pushed.dropped = true;
      pushed.firstDrop = !std::exchange(dropping_, true);
    } else {
      queuedQoS0Bytes_ += bytes;
      queueLocked(std::move(item));
    }
  } else {
    queueLocked(std::move(item));
  }
  if (!queue_.empty()) pushed.startWriter = takeWriterRoleLocked();
  return pushed;
}

bool OutboundQueue::close(std::string lastPacket, bool linger) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Closed || closingLocked()) return false;
  moveCorkLocked();
  if (!lastPacket.empty()) queueLocked(std::move(lastPacket));
  linger_ = linger;
  const bool startWriter = state_ == State::Idle;
  state_ = state_ == State::InputHeld ? State::ClosingInputHeld : State::Closing;
  return startWriter;
}

void OutboundQueue::cork(std::string& into) {
  std::lock_guard lock(mutex_);
  cork_ = &into;
}

void OutboundQueue::dropCork() {
  std::lock_guard lock(mutex_);
  cork_ = nullptr;
}

std::optional<std::string> OutboundQueue::uncork() {
  std::lock_guard lock(mutex_);
  if (!cork_) return std::nullopt;
  std::string bytes = std::move(*cork_);
  cork_ = nullptr;
  if (bytes.empty() || state_ == State::Closed || closingLocked()) return std::nullopt;
  if (!takeWriterRoleLocked()) {
    queueLocked(std::move(bytes));
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> OutboundQueue::reply(std::string bytes) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Closed || closingLocked()) return std::nullopt;
  if (cork_) {
    *cork_ += bytes;
    return std::nullopt;
  }
  // A running writer goes first: the reply waits behind what it writes.
  if (!takeWriterRoleLocked()) {
    queueLocked(std::move(bytes));
    return std::nullopt;
  }
  return bytes;
}

OutboundQueue::AfterWrite OutboundQueue::afterDirectWriteLocked(std::string rest) {
  if (state_ == State::Closed) return AfterWrite::Done;
  // What the socket did not take goes before anything queued meanwhile.
  if (!rest.empty()) {
    outboundBytes_ += rest.size();
    queue_.insert(queue_.begin(), std::move(rest));
  }
  if (queue_.empty() && !closingLocked()) {
    state_ = State::Idle;
    return AfterWrite::Done;
  }
  return AfterWrite::StartWriter;
}

OutboundQueue::Turn OutboundQueue::nextBatch(std::vector<Outbound>& batch) {
  Turn turn;
  std::lock_guard lock(mutex_);
  if (state_ == State::Closed) {
    // The counts went with the queue.
    batch.clear();
    turn.step = Turn::Closed;
    return turn;
  }
  for (const auto& item : batch) {
    outboundBytes_ -= outboundSize(item);
    if (const auto* publish = qos0Publish(item)) queuedQoS0Bytes_ -= queuedBytes(*publish);
  }
  batch.clear();
  if (heldLocked() && outboundBytes_ <= limits_.maxOutboundBytes / 2) {
    state_ = state_ == State::InputHeld ? State::Writing : State::Closing;
    turn.resumeInput = true;
  }
  if (!queue_.empty()) {
    batch.swap(queue_);
    turn.step = Turn::Write;
  } else if (closingLocked()) {
    turn.step = Turn::Close;
    turn.linger = linger_;
    state_ = State::Closed;
  } else {
    turn.step = Turn::Idle;
    state_ = State::Idle;
    dropping_ = false;
  }
  return turn;
}

OutboundQueue::Hold OutboundQueue::holdInput() {
  std::lock_guard lock(mutex_);
  if (outboundBytes_ <= limits_.maxOutboundBytes) return Hold::Read;
  // A backlog means a writer at work: it resumes the reader.
  if (state_ == State::Writing) {
    state_ = State::InputHeld;
  } else if (state_ == State::Closing) {
    state_ = State::ClosingInputHeld;
  } else {
    return Hold::Read;
  }
  return std::exchange(heldBackOnce_, true) ? Hold::Held : Hold::HeldFirstTime;
}

bool OutboundQueue::shutDown() {
  std::lock_guard lock(mutex_);
  const bool held = heldLocked();
  state_ = State::Closed;
  queue_.clear();
  outboundBytes_ = 0;
  queuedQoS0Bytes_ = 0;
  return held;
}

OutboundQueue::State OutboundQueue::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::size_t OutboundQueue::outboundBytes() const {
  std::lock_guard lock(mutex_);
  return outboundBytes_;
}

bool OutboundQueue::takeWriterRoleLocked() {
  if (state_ != State::Idle) return false;
  state_ = State::Writing;
  return true;
}

void OutboundQueue::queueLocked(Outbound item) {
  outboundBytes_ += outboundSize(item);
  queue_.push_back(std::move(item));
}

void OutboundQueue::moveCorkLocked() {
  if (!cork_ || cork_->empty()) return;
  queueLocked(std::move(*cork_));
  cork_->clear();
}

}  // namespace mqtt
