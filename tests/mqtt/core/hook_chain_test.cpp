// How the hooks' answers combine: a permission from any ACL hook, refused by
// any topic veto whatever the permissions; the first connect veto's reason;
// a hook that throws refuses rather than allows.
#include "mqtt/core/hook_chain.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace mqtt {
namespace {

// Grants (or not) every ACL check.
class Permission : public Hook {
 public:
  explicit Permission(bool grants) : grants_(grants) {}
  std::string_view id() const override { return "permission"; }
  bool provides(HookEvent e) const override { return e == HookEvent::ACLCheck; }
  // The answer ignores client, topic and direction, so in the tests below a difference between
  // topics can come only from the veto.
  bool onACLCheck(const ClientInfo&, std::string_view, bool) override { return grants_; }

 private:
  bool grants_;
};

// Vetoes the uses of topics below "closed/", and the client "banned" with `reason`.
class Veto : public Hook {
 public:
  explicit Veto(std::string reason = "gesperrt", bool throws = false) : reason_(std::move(reason)), throws_(throws) {}
  std::string_view id() const override { return "veto"; }
  // One hook serves both events, so the same object can refuse topics and connections.
  bool provides(HookEvent e) const override { return e == HookEvent::TopicVeto || e == HookEvent::ConnectVeto; }
  // The use is ignored: a topic below closed/ is refused for publishing, subscribing and
  // delivering alike.
  bool onTopicVeto(const ClientInfo&, std::string_view topic, TopicUse) override {
    if (throws_) throw std::runtime_error("kaputt");
    return topic.starts_with("closed/");
  }
  // A returned string is a veto and its text the reason; nullopt means no objection.
  std::optional<std::string> onConnectVeto(const ClientInfo& client) override {
    if (throws_) throw std::runtime_error("kaputt");
    if (client.id == "banned") return reason_;
    return std::nullopt;
  }

 private:
  std::string reason_;
  bool throws_;
};

ClientInfo clientNamed(std::string id) {
  ClientInfo client;
  client.id = std::move(id);
  return client;
}

TEST(HookChain, TopicVetoesOverrulePermissions) {
  struct Case {
    const char* name;
    // The answer of the one ACL hook in the chain; withVeto decides whether a Veto hook stands
    // beside it.
    bool permitted;
    bool withVeto;
    const char* topic;
    bool allowed;
  };
  const Case cases[] = {
      {"permitted, no veto hook", true, false, "closed/x", true},
      {"permitted, not vetoed", true, true, "open/x", true},
      {"permitted, vetoed", true, true, "closed/x", false},
      {"not permitted, not vetoed", false, true, "open/x", false},
      {"a veto grants nothing", false, true, "closed/x", false},
  };
  for (const Case& c : cases) {
    HookChain chain;
    // The veto is added ahead of the permission, so the vetoed row holds only if a later grant
    // cannot undo an earlier refusal.
    if (c.withVeto) chain.add(std::make_shared<Veto>());
    chain.add(std::make_shared<Permission>(c.permitted));
    // Every row has to give the same answer for all three uses.
    for (const TopicUse use : {TopicUse::Publish, TopicUse::Subscribe, TopicUse::Deliver})
      EXPECT_EQ(chain.allowed(ClientInfo{}, c.topic, use), c.allowed) << c.name << " " << static_cast<int>(use);
  }
}

TEST(HookChain, ConnectVetoGivesTheFirstReason) {
  HookChain chain;
  chain.add(std::make_shared<AllowAllHook>());
  // The id that Veto would refuse is used on purpose: without such a hook even "banned" gets
  // through.
  EXPECT_EQ(chain.connectVeto(clientNamed("banned")), std::nullopt) << "no veto hook, no veto";
  chain.add(std::make_shared<Veto>("erster Grund"));
  chain.add(std::make_shared<Veto>("zweiter Grund"));
  // Both hooks refuse this client, so the order in which they were added decides which reason is
  // given.
  EXPECT_EQ(chain.connectVeto(clientNamed("banned")), "erster Grund");
  EXPECT_EQ(chain.connectVeto(clientNamed("welcome")), std::nullopt);
}

TEST(HookChain, AVetoThatThrowsRefuses) {
  HookChain chain;
  chain.add(std::make_shared<AllowAllHook>());
  // The empty reason is not returned, since the hook throws before it looks at the client.
  chain.add(std::make_shared<Veto>("", true));
  // The topic is permitted and not below closed/, so only the exception can cause the refusal.
  EXPECT_FALSE(chain.allowed(ClientInfo{}, "open/x", TopicUse::Publish));
  // The reason is put together from the hook's id() and the exception's text: "veto", a colon and
  // "kaputt". The client "welcome" would otherwise pass.
  EXPECT_EQ(chain.connectVeto(clientNamed("welcome")), "veto: kaputt");
}

}  // namespace
}  // namespace mqtt
