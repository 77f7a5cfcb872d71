/*
 * Combines the answers of several hooks into one decision. add() sorts each hook into a list per
 * event it provides, and a decision or report walks only the lists it needs, in the order of
 * adding. Exceptions derived from std::exception become an outcome here: no permission from a
 * login or ACL hook, a refusal from a veto or publish hook, nothing from a report.
 */
#include "mqtt/core/hook_chain.hpp"

#include <exception>
#include <string>
#include <vector>

namespace mqtt {

void HookChain::add(std::shared_ptr<Hook> hook) {
  if (hook->provides(HookEvent::ConnectAuthenticate)) authHooks_.push_back(hook.get());
  if (hook->provides(HookEvent::ACLCheck)) aclHooks_.push_back(hook.get());
  if (hook->provides(HookEvent::ConnectVeto)) connectVetoHooks_.push_back(hook.get());
  if (hook->provides(HookEvent::TopicVeto)) topicVetoHooks_.push_back(hook.get());
  if (hook->provides(HookEvent::Subscribed)) subscribedHooks_.push_back(hook.get());
  if (hook->provides(HookEvent::Delivered)) deliveredHooks_.push_back(hook.get());
  if (hook->provides(HookEvent::Publish)) {
    publishHooks_.push_back(hook.get());
    // Once a publish hook has named an executor, later ones are asked neither for theirs nor for
    // batching.
    if (!publishExecutor_) {
      publishExecutor_ = hook->publishExecutor();
      if (publishExecutor_) publishBatching_ = hook->publishBatching();
    }
  }
  // Moved last, since the lists above take raw pointers from `hook`; all_ owns the object they
  // point to.
  all_.push_back(std::move(hook));
}

bool HookChain::authenticate(const ClientInfo& client, const Connect& connect) const {
  for (Hook* hook : authHooks_) {
    try {
      // After an exception the next hook is still asked and may accept.
      if (hook->onConnectAuthenticate(client, connect)) return true;
    } catch (const std::exception&) {
      // A failing authenticator is a refusal, never an acceptance.
    }
  }
  return false;
}

bool HookChain::allowed(const ClientInfo& client, std::string_view topic, TopicUse use) const {
  for (Hook* hook : topicVetoHooks_) {
    try {
      if (hook->onTopicVeto(client, topic, use)) return false;
    } catch (const std::exception&) {
      return false;  // a veto that fails refuses, as an authenticator that fails does
    }
  }
  const bool write = use == TopicUse::Publish;
  for (Hook* hook : aclHooks_) {
    try {
      if (hook->onACLCheck(client, topic, write)) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

std::optional<std::string> HookChain::connectVeto(const ClientInfo& client) const {
  for (Hook* hook : connectVetoHooks_) {
    try {
      // The optional decides, not the text: an empty reason refuses too.
      if (auto reason = hook->onConnectVeto(client)) return reason;
    } catch (const std::exception& e) {
      return std::string(hook->id()) + ": " + e.what();
    }
  }
  return std::nullopt;
}

base::Result<Publish> HookChain::publish(const ClientInfo& client, Publish packet) const {
  for (Hook* hook : publishHooks_) {
    try {
      auto result = hook->onPublish(client, std::move(packet));
      if (!result) return result;
      packet = std::move(*result);
    } catch (const std::exception& e) {
      return base::fail(std::string(hook->id()) + ": " + e.what());
    }
  }
  return packet;
}

void HookChain::publishBatch(std::span<PublishCall> calls) const {
  // From here on `result` carries the packet from hook to hook; without publish hooks it goes back
  // as it came.
  for (PublishCall& call : calls) call.result = std::move(call.packet);
  std::vector<PublishCall> going;
  std::vector<std::size_t> at;
  for (Hook* hook : publishHooks_) {
    going.clear();
    at.clear();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i].result) continue;
      going.push_back(PublishCall{calls[i].client, std::move(*calls[i].result), {}});
      // `at` maps back to the caller's order: if the first hook refuses call 1 of 0 to 2, the next
      // gets calls 0 and 2, and its result 1 goes to call 2.
      at.push_back(i);
    }
    if (going.empty()) return;
    try {
      hook->onPublishBatch(going);
    } catch (const std::exception& e) {
      // One exception fails every call handed to this hook, even those whose result it had already
      // set.
      for (PublishCall& call : going) call.result = base::fail(std::string(hook->id()) + ": " + e.what());
    }
    for (std::size_t j = 0; j < going.size(); ++j) calls[at[j]].result = std::move(going[j].result);
  }
}

void HookChain::subscribed(const ClientInfo& client, std::string_view filter) const {
  for (Hook* hook : subscribedHooks_) {
    try {
      hook->onSubscribed(client, filter);
    } catch (const std::exception&) {
      // A report, not a decision: the subscription stands either way.
    }
  }
}

void HookChain::delivered(const ClientInfo& client, const Delivery& delivery) const {
  for (Hook* hook : deliveredHooks_) {
    try {
      hook->onDelivered(client, delivery);
    } catch (const std::exception&) {
    }
  }
}

void HookChain::stopAll() {
  for (auto& hook : all_) hook->stop();
}

}  // namespace mqtt
