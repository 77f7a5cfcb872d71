#pragma once

// The hooks in the order they were added, and how their answers combine.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mqtt/core/hook.hpp"

namespace mqtt {

class HookChain {
 public:
  // Only before the broker serves; the list is read without a lock afterwards.
  void add(std::shared_ptr<Hook> hook);

  // The first hook that answers true accepts; none refuses.
  bool authenticate(const ClientInfo& client, const Connect& connect) const;
  // Any ACL hook that answers true allows (for a publish as a write, for the
  // rest as a read), unless a topic veto refuses; when no hook provides the
  // ACL check the action is refused.
  bool allowed(const ClientInfo& client, std::string_view topic, TopicUse use) const;
  // The first veto's reason, if a hook refuses the client.
  std::optional<std::string> connectVeto(const ClientInfo& client) const;
  bool hasPublishHooks() const { return !publishHooks_.empty(); }
  // Each publish hook in turn gets the packet the one before returned; the
  // first error ends the chain. Exceptions from a hook count as errors.
  base::Result<Publish> publish(const ClientInfo& client, Publish packet) const;
  // Where publish() is to run: the executor the first publish hook that names
  // one gave, if any. The chain runs as one piece of work, so every publish
  // hook then runs there.
  const std::optional<boost::asio::any_io_executor>& publishExecutor() const { return publishExecutor_; }
  // Where the hook that named the executor takes batches: its bounds.
  const std::optional<PublishBatching>& publishBatching() const { return publishBatching_; }
  // publish() for a batch, in one piece of work: each hook in turn gets the
  // calls still going (none of whose hooks so far has refused), a hook that
  // batches all of them at once; every call's result as publish() returns it.
  void publishBatch(std::span<PublishCall> calls) const;

  // Tells the Subscribed and Delivered hooks; a hook's exception is dropped.
  void subscribed(const ClientInfo& client, std::string_view filter) const;
  void delivered(const ClientInfo& client, const Delivery& delivery) const;
  bool hasDeliveredHooks() const { return !deliveredHooks_.empty(); }

  void stopAll();

 private:
  std::vector<std::shared_ptr<Hook>> all_;
  std::vector<Hook*> authHooks_;
  std::vector<Hook*> aclHooks_;
  std::vector<Hook*> connectVetoHooks_;
  std::vector<Hook*> topicVetoHooks_;
  std::vector<Hook*> publishHooks_;
  std::vector<Hook*> subscribedHooks_;
  std::vector<Hook*> deliveredHooks_;
  std::optional<boost::asio::any_io_executor> publishExecutor_;
  std::optional<PublishBatching> publishBatching_;
};

}  // namespace mqtt
