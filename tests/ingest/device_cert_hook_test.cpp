// The topic rule bound to a tracker's own certificate, and the refusals at
// CONNECT: a revoked certificate, the shared one where it is not allowed.
#include "ingest/device_cert_hook.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "ingest/device_topics.hpp"
#include "ingest/storage_hook.hpp"
#include "mqtt/core/hook.hpp"

namespace rovelog {
namespace {

constexpr const char* kOwn = "356307042441013";
// Both numbers must carry a valid check digit, or they would not count as IMEIs and the rows on
// foreign topics would test nothing. For kOwn the Luhn sum over the first 14 digits is 47, so the
// last digit is 3 to reach 50; for kOther it is 52, which gives 8.
constexpr const char* kOther = "490154203237518";
constexpr const char* kShared = "fmc003";

// With nullopt the certificate stays null and the serial is dropped, while tls remains true: a TLS
// connection does not imply a client certificate.
mqtt::ClientInfo withCertificate(std::optional<std::string> commonName, std::string serial = "0A") {
  mqtt::ClientInfo info;
  info.id = "tracker";
  info.tls = true;
  if (commonName) info.certificate = std::make_shared<const mqtt::PeerCertificate>(
      mqtt::PeerCertificate{std::move(*commonName), std::move(serial)});
  return info;
}

TEST(DeviceTopics, TheIMEIOfAClientIsACommonNameThatIsOne) {
  // The name must be an IMEI as a whole: 15 digits with the right check digit. Anything else
  // yields no IMEI, just as a missing certificate does, and the client then falls outside the
  // topic rule.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {kOwn, kOwn},
      {std::nullopt, std::nullopt},  // no certificate
      {kShared, std::nullopt},
      {"356307042441014", std::nullopt},  // a wrong check digit
      {"35630704244101", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [commonName, imei] : cases) {
    const mqtt::ClientInfo client = withCertificate(commonName);
    const auto got = deviceIMEI(client);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, imei) << commonName.value_or("(none)");
  }
}

TEST(DeviceTopics, PublishesOnlyWhereTheStorageHookFindsItsOwnIMEI) {
  // The levels are searched from the left and the first one that is an IMEI decides. In
  // x/490154203237518/356307042441013 that is the foreign number, so the own one behind it no
  // longer helps. Sixteen digits are no IMEI, and the empty level before a leading slash is passed
  // over. A topic without an IMEI is refused.
  const std::pair<std::string, bool> cases[] = {
      {std::string(kOwn) + "/data", true},
      {kOwn, true},
      {std::string("teltonika/") + kOwn + "/data", true},
      {std::string("$aws/things/") + kOwn + "/shadow/update", true},
      {std::string(kOwn) + "/" + kOther, true},  // the first IMEI counts
      {std::string(kOther) + "/data", false},
      {std::string(kOther) + "/" + kOwn, false},
      {std::string("x/") + kOther + "/" + kOwn, false},
      {"tracker7/data", false},
      {std::string(kOwn) + "0/data", false},
      {"/" + std::string(kOwn), true},
      {"", false},
  };
  for (const auto& [topic, allowed] : cases) {
    EXPECT_EQ(deviceMayPublish(kOwn, topic), allowed) << topic;
    // What it may send is stored under its IMEI, and nothing else is.
    EXPECT_EQ(imeiFromTopic(topic) == kOwn, allowed) << topic;
  }
}

TEST(DeviceTopics, SubscribesOnlyToFiltersWhoseTopicsAreAllItsOwn) {
  // Stricter than publishing, because a filter stands for many topics: the levels up to the own
  // IMEI must be free of wildcards. Behind it "+" and "#" do no harm, since each matching topic
  // already has the own IMEI as its first.
  const std::pair<std::string, bool> cases[] = {
      {std::string(kOwn) + "/commands", true},
      {std::string(kOwn) + "/#", true},
      {std::string(kOwn) + "/+/x", true},
      {kOwn, true},
      {std::string("teltonika/") + kOwn + "/#", true},
      {std::string("$aws/things/") + kOwn + "/shadow/#", true},
      {"#", false},
      {"+/commands", false},
      {std::string("+/") + kOwn + "/#", false},  // "+" may stand for another IMEI
      {std::string(kOther) + "/commands", false},
      {std::string(kOther) + "/" + kOwn, false},
      {std::string("teltonika/#"), false},
      {"teltonika/+/commands", false},
      {"$SYS/#", false},
      {"tracker7/#", false},
      {"", false},
  };
  for (const auto& [filter, allowed] : cases) EXPECT_EQ(deviceMaySubscribe(kOwn, filter), allowed) << filter;
}

TEST(DeviceCertHook, TopicVetoOnlyForOwnCertificates) {
  DeviceCertHook hook({.sharedCertificate = true, .sharedCommonName = kShared, .revoked = {}});
  EXPECT_TRUE(hook.provides(mqtt::HookEvent::TopicVeto));
  EXPECT_TRUE(hook.provides(mqtt::HookEvent::ConnectVeto));
  // The hook only vetoes. It leaves the access check to others, so it can take rights away but
  // grants none.
  EXPECT_FALSE(hook.provides(mqtt::HookEvent::ACLCheck));
  EXPECT_FALSE(hook.provides(mqtt::HookEvent::Publish));
  using Use = mqtt::TopicUse;
  const std::string foreign = std::string(kOther) + "/data";
  const std::string own = std::string(kOwn) + "/data";
  struct Case {
    std::optional<std::string> commonName;
    std::string topic;
    Use use;
    bool vetoed;
  };
  // Own and foreign topics are tried for all three uses. The veto on Deliver matters by itself, as
  // it is asked for the concrete topic of a message and not for the filter that was subscribed.
  const Case cases[] = {
      {kOwn, own, Use::Publish, false},         {kOwn, foreign, Use::Publish, true},
      {kOwn, own, Use::Deliver, false},         {kOwn, foreign, Use::Deliver, true},
      {kOwn, std::string(kOwn) + "/#", Use::Subscribe, false},
      {kOwn, "#", Use::Subscribe, true},        {kOwn, foreign, Use::Subscribe, true},
      // Today's rights: the shared certificate and no certificate.
      {kShared, foreign, Use::Publish, false},  {kShared, "#", Use::Subscribe, false},
      {std::nullopt, foreign, Use::Publish, false}, {std::nullopt, "#", Use::Subscribe, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hook.onTopicVeto(withCertificate(c.commonName), c.topic, c.use), c.vetoed)
        << c.commonName.value_or("(none)") << " " << c.topic << " " << static_cast<int>(c.use);
  }
}

TEST(DeviceCertHook, ItsOwnCommandTopicWhateverTheTemplate) {
  // A template whose levels before the IMEI the topic rule alone would refuse (another IMEI stands there).
  const std::string topicTemplate = std::string(kOther) + "/{imei}/befehle";
  // The hook puts the client's own IMEI in place of {imei} and lets that one topic through ahead
  // of the general rule. For kOwn it becomes 490154203237518/356307042441013/befehle, whose first
  // IMEI is foreign.
  DeviceCertHook hook({.sharedCertificate = true, .sharedCommonName = kShared, .revoked = {},
                       .commandTopic = topicTemplate});
  const auto own = withCertificate(kOwn);
  const std::string ownTopic = std::string(kOther) + "/" + kOwn + "/befehle";
  const std::string otherTopic = std::string(kOther) + "/" + kOther + "/befehle";
  EXPECT_FALSE(hook.onTopicVeto(own, ownTopic, mqtt::TopicUse::Subscribe));
  EXPECT_FALSE(hook.onTopicVeto(own, ownTopic, mqtt::TopicUse::Deliver));
  EXPECT_TRUE(hook.onTopicVeto(own, ownTopic, mqtt::TopicUse::Publish));  // taking commands is no right to send them
  // This topic fits the template too, but with another tracker's IMEI in the place of {imei}. The
  // exception must compare the filled-in topic, not just its shape.
  EXPECT_TRUE(hook.onTopicVeto(own, otherTopic, mqtt::TopicUse::Subscribe));
  EXPECT_TRUE(hook.onTopicVeto(own, otherTopic, mqtt::TopicUse::Deliver));
  // Without the template the same filter is refused.
  DeviceCertHook plain({.sharedCertificate = true, .sharedCommonName = kShared, .revoked = {}});
  EXPECT_TRUE(plain.onTopicVeto(own, ownTopic, mqtt::TopicUse::Subscribe));
}

TEST(DeviceCertHook, ConnectVetoForRevokedAndDisallowedSharedCertificates) {
  const std::set<std::string> revoked = {"0B"};
  // The set is captured by reference and has to outlive the hooks built below, which call this
  // during onConnectVeto. The serial is copied into a std::string because a std::set<std::string>
  // with the default ordering cannot look up a string_view.
  const auto isRevoked = [&revoked](std::string_view serial) { return revoked.contains(std::string(serial)); };
  struct Case {
    const char* name;
    bool sharedAllowed;
    std::optional<std::string> commonName;
    std::string serial;
    // nullopt lets the client in; a string refuses it and is the reason given.
    std::optional<std::string> veto;
  };
  // Revocation and the ban on the shared certificate are separate grounds. The ban strikes only
  // the configured common name, so an own certificate and a client without any pass while it is in
  // force. The texts are compared in full, so rewording one in the hook means changing it here.
  const Case cases[] = {
      {"own certificate", true, kOwn, "0A", std::nullopt},
      {"own certificate, revoked", true, kOwn, "0B", "Zertifikat widerrufen"},
      {"shared certificate, allowed", true, kShared, "0C", std::nullopt},
      {"shared certificate, not allowed", false, kShared, "0C",
       "gemeinsames Gerätezertifikat nicht zugelassen (dongle.sharedCertificate)"},
      {"own certificate while the shared one is not allowed", false, kOwn, "0A", std::nullopt},
      {"no certificate while the shared one is not allowed", false, std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Built anew for each row, since whether the shared certificate is allowed is fixed when the
    // hook is constructed.
    DeviceCertHook hook({.sharedCertificate = c.sharedAllowed, .sharedCommonName = kShared, .revoked = isRevoked});
    EXPECT_EQ(hook.onConnectVeto(withCertificate(c.commonName, c.serial)), c.veto) << c.name;
  }
  // Without a list nothing is revoked.
  DeviceCertHook noList({.sharedCertificate = true, .sharedCommonName = kShared, .revoked = {}});
  // Serial 0B is the one refused in the table above, so the empty predicate alone makes the
  // difference here.
  EXPECT_EQ(noList.onConnectVeto(withCertificate(kOwn, "0B")), std::nullopt);
}

}  // namespace
}  // namespace rovelog
