/*
 * Publishes wills through the router, at once or after holding them by client id. A held will
 * leaves the map under the mutex when it is taken back, falls due or its session ends, so it is
 * handed out only once. Hooks and router are called without that mutex.
 */
#include "mqtt/core/wills.hpp"

#include "mqtt/core/session.hpp"
#include "mqtt/protocol/topic.hpp"

namespace mqtt {

namespace {

// The properties of a will that travel on with the message it becomes.
Properties willMessageProperties(const Properties& will) {
  // Copied field by field, so that anything else set on the will, such as its delay, stays out of
  // the message.
  Properties out;
  out.payloadFormatIndicator = will.payloadFormatIndicator;
  out.messageExpiryInterval = will.messageExpiryInterval;
  out.contentType = will.contentType;
  out.responseTopic = will.responseTopic;
  out.correlationData = will.correlationData;
  out.userProperties = will.userProperties;
  return out;
}

}  // namespace

Wills::Wills(const HookChain& hooks, Router& router, std::chrono::seconds maxMessageExpiry)
    : hooks_(hooks), router_(router), maxMessageExpiry_(maxMessageExpiry) {}

void Wills::publish(const ClientInfo& client, Will will) {
  // Checked at publication, not when the will is held back, so the permission that counts is the
  // one at that moment. A refused will is dropped silently.
  if (isSysTopic(will.topic) || !hooks_.allowed(client, will.topic, TopicUse::Publish)) return;
  auto message = std::make_shared<Message>();
  message->publish.topic = std::move(will.topic);
  message->publish.payload = std::move(will.payload);
  message->publish.qos = will.qos;
  message->publish.retain = will.retain;
  message->publish.properties = willMessageProperties(will.properties);
  // The id that a subscription with No Local is compared with.
  message->origin = client.id;
  // The Message Expiry Interval of a will counts from its publication.
  stampExpiry(*message, maxMessageExpiry_);
  router_.route(message);
}

void Wills::delay(const std::string& clientID, DelayedWill will) {
  std::lock_guard lock(mutex_);
  delayed_.insert_or_assign(clientID, std::move(will));
}

std::optional<DelayedWill> Wills::take(const std::string& clientID) {
  std::lock_guard lock(mutex_);
  auto it = delayed_.find(clientID);
  if (it == delayed_.end()) return std::nullopt;
  DelayedWill will = std::move(it->second);
  delayed_.erase(it);
  return will;
}

std::vector<DelayedWill> Wills::takeDue(Message::Clock::time_point now,
                                        const std::vector<std::shared_ptr<Session>>& ended) {
  std::vector<DelayedWill> due;
  std::lock_guard lock(mutex_);
  // An ended session's will goes out even if its time is still ahead. Erasing it here keeps the
  // loop below from taking it a second time when it is also due.
  for (const auto& session : ended) {
    auto it = delayed_.find(session->clientID());
    if (it == delayed_.end()) continue;
    due.push_back(std::move(it->second));
    delayed_.erase(it);
  }
  // Erasing invalidates the iterator, so the loop goes on from the one erase() returns.
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->second.due <= now) {
      due.push_back(std::move(it->second));
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void Wills::publishDue(Message::Clock::time_point now, const std::vector<std::shared_ptr<Session>>& ended) {
  // takeDue() has released the mutex before the first publish, so a slow hook does not block
  // delay() or take(). Each held will needs a non-null client.
  for (auto& will : takeDue(now, ended)) publish(*will.client, std::move(will.will));
}

}  // namespace mqtt
