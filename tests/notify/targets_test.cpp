// The targets as `serve` builds them: labels and keys without credentials,
// what each takes, the checks at the start, and the back-off between tries.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "notify/notifier.hpp"
#include "notify/signature.hpp"
#include "notify/targets.hpp"
#include "store/store_fixture.hpp"

namespace {

using namespace rovelog::notify;

TEST(NotifyTargets, LabelsShowHostAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.example.com/rovelog", "hooks.example.com/rovelog"},
      {"https://user:pa%40ss@hooks.example.com:8443/a/b?token=geheim#x", "hooks.example.com:8443/a/b"},
      {"http://127.0.0.1:9000", "127.0.0.1:9000/"},
      {"http://[::1]:9000/h?x=1", "[::1]:9000/h"},
      {"smtps://u:p@mail.example.com:465", "mail.example.com:465/"},
  };
  for (const auto& [url, label] : cases) EXPECT_EQ(urlLabel(url), label) << url;
  EXPECT_EQ(urlHost("smtp://u:p@mail.example.com:587"), "mail.example.com");
  EXPECT_EQ(urlHost("smtp://[::1]:25"), "::1");
  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"mail.example.com", "10.0.0.1", "localhost.example.com", "::2"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

TEST(NotifyTargets, KeysFollowTheAddressAndHoldNoSecret) {
  const Target a = webhookTarget({.url = "https://u:pw1@h.example/x?t=tok", .secret = "s1", .ca = ""}, {"*"}, true);
  const Target sameAddress =
      webhookTarget({.url = "https://u:pw1@h.example/x?t=tok", .secret = "s2", .ca = ""}, {}, false);
  const Target otherQuery =
      webhookTarget({.url = "https://u:pw1@h.example/x?t=other", .secret = "s1", .ca = ""}, {}, false);
  EXPECT_EQ(a.key, sameAddress.key);  // a new secret keeps the queue
  EXPECT_NE(a.key, otherQuery.key);
  for (const char* secret : {"pw1", "tok", "s1"}) EXPECT_EQ(a.key.find(secret), std::string::npos) << a.key;
  EXPECT_EQ(a.label, "h.example/x");

  const Target mail = mailTarget({.smtp = "smtps://u:geheim@mail.example:465", .user = "u", .password = "geheim",
                                  .from = "a@example.com", .to = {"b@example.com"}, .publicURL = ""},
                                 {"crash"});
  const Target otherRecipients = mailTarget({.smtp = "smtps://u:geheim@mail.example:465", .user = "u",
                                             .password = "geheim", .from = "a@example.com",
                                             .to = {"c@example.com"}, .publicURL = ""},
                                            {"crash"});
  EXPECT_NE(mail.key, otherRecipients.key);
  EXPECT_EQ(mail.key.find("geheim"), std::string::npos);
  EXPECT_EQ(mail.label, "mail.example:465");
  EXPECT_TRUE(mail.takes("crash"));
  EXPECT_FALSE(mail.takes("towing"));
  EXPECT_TRUE(a.takes("towing"));
}

TEST(NotifyTargets, TheStartChecksEventKeysCAFilesAndDuplicates) {
  rovelog::testing::TempDir dir;
  const std::string pem = dir.file("ca.pem");
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string text = dir.file("ca.txt");
  std::ofstream(text) << "kein Zertifikat\n";
  const auto hook = [](std::vector<std::string> events, std::string ca = "", std::string url = "https://h.example/") {
    return webhookTarget({.url = std::move(url), .secret = "", .ca = std::move(ca)}, std::move(events), false);
  };
  struct Case {
    std::vector<Target> targets;
    std::string fault;  // empty: passes
  };
  const Case cases[] = {
      {{hook({"*"}), hook({"ignition_on", "offline"}, pem, "https://other.example/")}, ""},
      {{hook({"ignition_on", "zündung"})}, "notify.webhooks[0].events: unbekanntes Ereignis \"zündung\""},
      {{hook({"*"}), hook({"*"}, dir.file("missing.pem"), "https://other.example/")},
       "notify.webhooks[1].ca kann nicht gelesen werden: "},
      {{hook({"*"}, text)}, "notify.webhooks[0].ca enthält kein PEM-Zertifikat: "},
      {{hook({"*"}), hook({"crash"})}, "notify.webhooks[1]: dasselbe Ziel ist schon eingetragen"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> where;
    for (std::size_t i = 0; i < c.targets.size(); ++i) where.push_back("notify.webhooks[" + std::to_string(i) + "]");
    const auto checked = checkTargets(c.targets, where);
    if (c.fault.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.fault;
      EXPECT_TRUE(checked.error().message.starts_with(c.fault)) << checked.error().message;
    }
  }
}

TEST(NotifyTargets, TheBackOffDoublesFromTenSecondsToAnHour) {
  const RetryTiming timing;
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1, 10}, {2, 20}, {3, 40}, {4, 80}, {9, 2560}, {10, 3600}, {11, 3600}, {1000, 3600},
  };
  for (const auto& [attempts, seconds] : cases)
    EXPECT_EQ(timing.after(attempts), std::chrono::seconds(seconds)) << attempts;
}

TEST(NotifySignature, IsTheHMACOfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(signatureHeaderValue("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
