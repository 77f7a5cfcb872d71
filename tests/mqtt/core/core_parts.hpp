#pragma once

// Test support for the broker core's parts taken alone: the parts a router
// needs, wired as the core wires them, and a connection that only records
// what is done to it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "mqtt/core/broker_options.hpp"
#include "mqtt/core/connection_registry.hpp"
#include "mqtt/core/hook_chain.hpp"
#include "mqtt/core/retained.hpp"
#include "mqtt/core/router.hpp"
#include "mqtt/core/statistics.hpp"
#include "mqtt/core/subscriptions.hpp"

namespace mqtt::test {

// Allows reading every topic, and writing only to topics below `prefix`.
class WritePrefixHook : public Hook {
 public:
  explicit WritePrefixHook(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string_view id() const override { return "write-prefix"; }
  bool provides(HookEvent e) const override { return e == HookEvent::ACLCheck; }
  bool onACLCheck(const ClientInfo&, std::string_view topic, bool write) override {
    return !write || topic.starts_with(prefix_);
  }

 private:
  std::string prefix_;
};

// The index, the retained store and the counters behind a router.
struct RouterParts {
  explicit RouterParts(std::shared_ptr<Hook> acl = std::make_shared<AllowAllHook>()) { hooks.add(std::move(acl)); }

  base::Logger log{[](std::string_view) {}};
  BrokerOptions options;
  HookChain hooks;
  BrokerStats stats;
  SubscriptionIndex subscriptions;
  RetainedStore retained;
  Router router{subscriptions, retained, hooks, stats, log, options};

  // The payload of the retained message of `topic`; empty when there is none.
  std::string retainedPayload(const std::string& topic) const {
    auto found = retained.matching(topic);
    return found.empty() ? std::string() : std::string(found.front()->publish.payload.view());
  }
};

// A connection that records what it is asked to do, and removes itself from
// `registry` where a real one would end: when cut, and when asked to close
// if `leavesWhenAsked`.
class RecordingConnection : public ClientLink {
 public:
  RecordingConnection(ConnectionRegistry* registry, ProtocolVersion version, bool leavesWhenAsked = false)
      : registry_(registry), version_(version), leavesWhenAsked_(leavesWhenAsked) {}

  void enqueue(Outbound) override {}
  void sendControl(const Packet&) override {}
  void requestClose(ReasonCode reason) override {
    {
      std::lock_guard lock(mutex_);
      closeReasons_.push_back(reason);
    }
    if (leavesWhenAsked_ && registry_) registry_->remove(this);
  }
  ProtocolVersion version() const override { return version_; }
  void abort() override {
    ++aborts_;
    if (registry_) registry_->remove(this);
  }

  LinkClocks& clocks() override { return clocks_; }
  // Tests the order against info() at once, as a real connection does on its thread.
  void closeIf(std::shared_ptr<const CloseOrder> order) override {
    if (order->matches(info_)) requestClose(order->reason);
  }

  // The client as closeIf sees it.
  ClientInfo& info() { return info_; }
  int aborts() const { return aborts_.load(); }
  std::vector<ReasonCode> closeReasons() const {
    std::lock_guard lock(mutex_);
    return closeReasons_;
  }

 private:
  ConnectionRegistry* registry_;
  const ProtocolVersion version_;
  const bool leavesWhenAsked_;
  LinkClocks clocks_;
  ClientInfo info_;
  std::atomic<int> aborts_{0};
  mutable std::mutex mutex_;
  std::vector<ReasonCode> closeReasons_;
};

}  // namespace mqtt::test
