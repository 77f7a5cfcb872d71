// What the broker tells hooks about subscriptions and about the deliveries
// of its own tagged messages, against real Paho clients: a Subscribed event
// per granted filter (not for a shared one), Broker::subscribers with each
// connected client's filters, and a Delivered event for each completed QoS 1
// delivery of a tagged message only [MQTT-4.3.2].
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "mqtt/core/hook.hpp"

namespace mqtt::test {
namespace {

class RecordingHook : public AllowAllHook {
 public:
  std::string_view id() const override { return "recording"; }
  bool provides(HookEvent e) const override {
    return e == HookEvent::Subscribed || e == HookEvent::Delivered || AllowAllHook::provides(e);
  }
  void onSubscribed(const ClientInfo& client, std::string_view filter) override {
    std::lock_guard lock(mutex_);
    subscribed_.push_back(client.id + " " + std::string(filter));
  }
  void onDelivered(const ClientInfo& client, const Delivery& delivery) override {
    std::string filters;
    for (const auto& f : delivery.filters) filters += " " + f;
    std::lock_guard lock(mutex_);
    delivered_.push_back(client.id + " " + std::string(delivery.topic) + " " + std::to_string(delivery.tag) + filters);
  }
  std::vector<std::string> subscribed() const {
    std::lock_guard lock(mutex_);
    return subscribed_;
  }
  std::vector<std::string> delivered() const {
    std::lock_guard lock(mutex_);
    auto sorted = delivered_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> subscribed_;
  std::vector<std::string> delivered_;
};

template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(DeliveryHooks, SubscriptionsSubscribersAndCompletedDeliveries) {
  auto hook = std::make_shared<RecordingHook>();
  TestBroker broker({hook});
  PahoClient tracker(broker.uri(), "tracker");
  PahoClient monitor(broker.uri(), "monitor");
  PahoClient quiet(broker.uri(), "quiet");
  ASSERT_EQ(tracker.connect(), 0);
  ASSERT_EQ(monitor.connect(), 0);
  ASSERT_EQ(quiet.connect(), 0);
  ASSERT_EQ(tracker.subscribe("dev/commands", 1), 1);
  ASSERT_EQ(monitor.subscribe("#", 1), 1);
  ASSERT_EQ(quiet.subscribe("$share/g/dev/commands", 0), 0);  // shared: not reported
  EXPECT_EQ(hook->subscribed(), (std::vector<std::string>{"tracker dev/commands", "monitor #"}));

  std::vector<std::string> found;
  for (const auto& s : broker.broker().subscribers("dev/commands")) {
    std::string line = s.client->id;
    for (const auto& f : s.filters) line += " " + f;
    found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"monitor #", "quiet $share/g/dev/commands", "tracker dev/commands"}));
  EXPECT_TRUE(broker.broker().subscribers("other/topic").size() == 1);  // the monitor's "#"

  // Untagged: delivered, but nobody hears of it.
  broker.broker().publish("dev/commands", "a", QoS::AtLeastOnce, false);
  ASSERT_TRUE(tracker.receive());
  ASSERT_TRUE(quiet.receive());
  // Tagged: each QoS 1 delivery completed by a PUBACK is reported with the
  // client's filters; the QoS 0 one of "quiet" is not.
  broker.broker().publish("dev/commands", "b", QoS::AtLeastOnce, false, 42);
  ASSERT_TRUE(tracker.receive());
  ASSERT_TRUE(quiet.receive());
  const std::vector<std::string> want{"monitor dev/commands 42 #", "tracker dev/commands 42 dev/commands"};
  EXPECT_TRUE(eventually([&] { return hook->delivered().size() >= want.size(); }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(hook->delivered(), want);

  // A client that has left is no subscriber any more.
  tracker.disconnect();
  EXPECT_TRUE(eventually([&] {
    const auto subs = broker.broker().subscribers("dev/commands");
    return std::none_of(subs.begin(), subs.end(), [](const Subscriber& s) { return s.client->id == "tracker"; });
  }));
}

}  // namespace
}  // namespace mqtt::test
