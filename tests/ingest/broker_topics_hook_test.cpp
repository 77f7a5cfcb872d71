// The broker's own topics: nobody publishes there, a tracker with a
// certificate of its own does not read them, every other client does.
#include "ingest/broker_topics_hook.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mqtt/core/hook.hpp"

namespace rovelog {
namespace {

constexpr const char* kOwn = "356307042441013";

// Without a common name the certificate pointer stays null, which is how a client that showed no
// certificate looks to the hook. The serial is fixed, since the cases in this file vary only the
// name.
mqtt::ClientInfo client(std::optional<std::string> commonName) {
  mqtt::ClientInfo info;
  info.id = "c";
  if (commonName)
    info.certificate =
        std::make_shared<const mqtt::PeerCertificate>(mqtt::PeerCertificate{std::move(*commonName), "0A"});
  return info;
}

TEST(BrokerTopics, FilterReachesAPrefix) {
  // A filter reaches a prefix when some topic below the prefix could match it, so it may be wider
  // than the prefix ("#") or narrower (one full topic). In "+/#" against owntracks/rovelog/ the
  // "+" takes owntracks and the "#" takes the rest. A lone "+" covers one level and so never gets
  // below rovelog/. Levels count whole: rovelogx is not rovelog.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"rovelog/#", "rovelog/", true},
      {"rovelog/356307042441013/position", "rovelog/", true},
      {"rovelog/+/event", "rovelog/", true},
      {"+/356307042441013/position", "rovelog/", true},
      {"#", "rovelog/", true},
      {"+/#", "owntracks/rovelog/", true},
      {"owntracks/#", "owntracks/rovelog/", true},
      {"owntracks/+/356307042441013", "owntracks/rovelog/", true},
      {"owntracks/rovelog/356307042441013", "owntracks/rovelog/", true},
      {"rovelog", "rovelog/", false},  // the level itself, nothing under it
      {"owntracks/rovelog", "owntracks/rovelog/", false},
      {"owntracks/other/#", "owntracks/rovelog/", false},
      {"356307042441013/data", "rovelog/", false},
      {"teltonika/356307042441013/#", "rovelog/", false},
      {"rovelogx/#", "rovelog/", false},
      {"+", "rovelog/", false},
  };
  for (const auto& [filter, prefix, reaches] : cases) EXPECT_EQ(filterReaches(filter, prefix), reaches) << filter;
}

TEST(BrokerTopics, WhoMayDoWhat) {
  // The closing slash belongs to each prefix: it leaves the bare topic "rovelog" outside, which
  // the table expects to be publishable.
  BrokerTopicsHook hook({"rovelog/", "owntracks/rovelog/"});
  using Use = mqtt::TopicUse;
  struct Case {
    std::optional<std::string> commonName;  // none: a client without a certificate
    const char* topic;
    // Publish and Deliver are asked with a concrete topic, Subscribe with a filter that may hold
    // wildcards. That is why "#" is refused to a tracker with its own certificate: it would take
    // in the broker's topics too.
    Use use;
    bool vetoed;
  };
  // "fmc003" is a certificate name that is no IMEI, so such a client reads like one without a
  // certificate. Delivery is judged apart from the subscription, so a message is held back even
  // where a filter was let through.
  const Case cases[] = {
      // Nobody publishes the broker's topics, a tracker for itself neither.
      {std::nullopt, "rovelog/356307042441013/position", Use::Publish, true},
      {std::nullopt, "rovelog/x", Use::Publish, true},
      {std::nullopt, "owntracks/rovelog/356307042441013", Use::Publish, true},
      {kOwn, "rovelog/356307042441013/event", Use::Publish, true},
      {"fmc003", "rovelog/356307042441013/event", Use::Publish, true},
      {std::nullopt, "356307042441013/data", Use::Publish, false},
      {std::nullopt, "owntracks/user/phone", Use::Publish, false},
      {std::nullopt, "rovelog", Use::Publish, false},
      // Logged-in clients read them; a tracker with a certificate of its own does not.
      {std::nullopt, "rovelog/#", Use::Subscribe, false},
      {"fmc003", "owntracks/#", Use::Subscribe, false},
      {kOwn, "rovelog/356307042441013/position", Use::Subscribe, true},
      {kOwn, "owntracks/rovelog/356307042441013", Use::Subscribe, true},
      {kOwn, "#", Use::Subscribe, true},
      {kOwn, "356307042441013/cmd", Use::Subscribe, false},
      {std::nullopt, "rovelog/356307042441013/position", Use::Deliver, false},
      {kOwn, "rovelog/356307042441013/position", Use::Deliver, true},
      {kOwn, "356307042441013/cmd", Use::Deliver, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hook.onTopicVeto(client(c.commonName), c.topic, c.use), c.vetoed)
        << c.topic << " " << static_cast<int>(c.use) << " " << c.commonName.value_or("-");
}

}  // namespace
}  // namespace rovelog
