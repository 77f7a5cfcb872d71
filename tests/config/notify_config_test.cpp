// The notify section: webhooks, e-mail, the broker's own publishes; read when
// present, checked, never written by init-config.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

using rovelog::Config;

// A configuration that passes the other rules.
Config valid() {
  // Each call returns a fresh Config, so a test can change its copy without touching another case.
  // The password is the one value set here; everything else stays at its default.
  Config c;
  c.Dongle.Password = "geheim";
  return c;
}

// An empty object names no section, so each field keeps the default that Config gives it. The last
// check shows that these defaults, with no webhook and an unset mail section, also pass validate.
TEST(NotifyConfig, AbsentDeliversNothing) {
  Config c = valid();
  ASSERT_TRUE(rovelog::decodeConfigJSON("{}", c));
  EXPECT_TRUE(c.Notify.Webhooks.empty());
  EXPECT_EQ(c.Notify.Email.SMTP, "");
  EXPECT_FALSE(c.Notify.MQTT);
  EXPECT_FALSE(c.Notify.OwnTracks);
  EXPECT_EQ(c.Notify.RetryHours, 48);
  EXPECT_TRUE(rovelog::validate(c));
}

// The second webhook gives its address under "URL" in capitals and names nothing else. It shows
// that keys match in either case and that left-out fields get defaults per list element,
// independent of the first webhook.
TEST(NotifyConfig, Decoded) {
  Config c = valid();
  const auto st = rovelog::decodeConfigJSON(R"({"notify":{
      "webhooks":[{"url":"https://hooks.example.com/a","secret":"s3","events":["ignition_on","geofence_enter"],
                   "positions":true,"ca":"/etc/ca.pem"},
                  {"URL":"http://127.0.0.1:9000/"}],
      "email":{"smtp":"smtps://mail.example.com:465","user":"u","password":"p","from":"rovelog@example.com",
               "to":["a@example.com","b@example.com"],"events":["crash"]},
      "mqtt":true,"owntracks":true,"retryHours":12}})",
                                            c);
  ASSERT_TRUE(st) << st.error().message;
  // This has to stop the test on failure, because the lines below index elements 0 and 1 and would
  // read past the end of a shorter list.
  ASSERT_EQ(c.Notify.Webhooks.size(), 2u);
  // The reference points into the vector, so nothing may be added to Webhooks while it is in use.
  const auto& a = c.Notify.Webhooks[0];
  EXPECT_EQ(a.URL, "https://hooks.example.com/a");
  EXPECT_EQ(a.Secret, "s3");
  EXPECT_EQ(a.Events, (std::vector<std::string>{"ignition_on", "geofence_enter"}));
  EXPECT_TRUE(a.Positions);
  EXPECT_EQ(a.CA, "/etc/ca.pem");
  const auto& b = c.Notify.Webhooks[1];
  EXPECT_EQ(b.URL, "http://127.0.0.1:9000/");
  EXPECT_EQ(b.Events, (std::vector<std::string>{"*"}));  // every event where none are named
  EXPECT_FALSE(b.Positions);
  EXPECT_EQ(c.Notify.Email.SMTP, "smtps://mail.example.com:465");
  EXPECT_EQ(c.Notify.Email.To, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(c.Notify.Email.Events, (std::vector<std::string>{"crash"}));
  EXPECT_TRUE(c.Notify.MQTT);
  EXPECT_TRUE(c.Notify.OwnTracks);
  EXPECT_EQ(c.Notify.RetryHours, 12);
  // The JSON has no dongle section, so the password from valid() is still there and the decoded
  // notify values are what this check is about.
  EXPECT_TRUE(rovelog::validate(c));
}

// A value of the wrong kind fails while decoding, before validate comes into play. The message
// starts with the full path, including the list index: a text as the first webhook is reported at
// notify.webhooks[0], a bad field inside it at notify.webhooks[0].positions.
TEST(NotifyConfig, WrongKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"notify":{"webhooks":{}}})", "notify.webhooks: Liste von Objekten erwartet, aber Objekt gefunden"},
      {R"({"notify":{"webhooks":["x"]}})", "notify.webhooks[0]: Objekt erwartet, aber Text gefunden"},
      {R"({"notify":{"webhooks":[{"positions":"ja"}]}})",
       "notify.webhooks[0].positions: Wahrheitswert erwartet, aber Text gefunden"},
      {R"({"notify":{"email":{"to":"a@b.de"}}})", "notify.email.to: Liste von Texten erwartet, aber Text gefunden"},
      {R"({"notify":{"retryHours":1.5}})",
       "notify.retryHours: ganze Zahl erwartet, aber Zahl mit Nachkommastellen oder Exponent gefunden"},
  };
  for (const auto& [json, message] : cases) {
    // Nothing is validated here, so a default Config without a password is enough.
    Config c;
    const auto st = rovelog::decodeConfigJSON(json, c);
    ASSERT_FALSE(st) << json;
    EXPECT_EQ(st.error().message, message) << json;
  }
}

TEST(NotifyConfig, Validated) {
  // The webhook is pushed directly, without decoding, so fields other than URL hold the struct's
  // own defaults. Each case then differs from a valid configuration in its address alone.
  const auto webhook = [](const char* url) {
    Config c = valid();
    c.Notify.Webhooks.push_back({.URL = url});
    return c;
  };
  // The three mail fields are set together because the rules are checked on their combination. In
  // the failing cases just one of them is bad, which ties the expected message to that field.
  const auto mail = [](const char* smtp, const char* from, std::vector<std::string> to) {
    Config c = valid();
    c.Notify.Email.SMTP = smtp;
    c.Notify.Email.From = from;
    c.Notify.Email.To = std::move(to);
    return c;
  };
  const std::string badURL = "notify.webhooks[0].url muss eine http- oder https-Adresse mit Host sein";
  const std::string badSMTP = "notify.email.smtp muss smtp://host:587 oder smtps://host:465 sein (mit Host)";
  const std::pair<Config, std::string> cases[] = {
      {webhook("https://example.com/hook"), ""},
      {webhook("http://[::1]:8080/x"), ""},
      {webhook("http://user@host/x"), ""},
      {webhook("ftp://example.com/"), badURL},
      {webhook("https://"), badURL},
      {webhook("https:///path"), badURL},
      {webhook("http://:80/"), badURL},
      {webhook("https://exa mple.com/"), badURL},
      {webhook("https://example.com/\r\nX: 1"), badURL},
      {webhook(""), badURL},
      {mail("smtp://127.0.0.1:2525", "r@example.com", {"a@example.com"}), ""},
      {mail("smtps://mail.example.com", "r@example.com", {"a@example.com"}), ""},
      {mail("smtp://", "r@example.com", {"a@example.com"}), badSMTP},
      {mail("http://mail.example.com", "r@example.com", {"a@example.com"}), badSMTP},
      {mail("", "r@example.com", {"a@example.com"}), badSMTP},
      {mail("smtp://mail.example.com", "", {"a@example.com"}), "notify.email.from muss eine E-Mail-Adresse sein"},
      {mail("smtp://mail.example.com", "r@example.com", {}), "notify.email.to braucht mindestens eine Adresse"},
      {mail("smtp://mail.example.com", "r@example.com", {"a@example.com\r\nBcc: x@evil"}),
       "notify.email.to: keine E-Mail-Adresse: \"a@example.com\\r\\nBcc: x@evil\""},
      {mail("smtp://mail.example.com", "r@example.com", {"<a@example.com>"}),
       "notify.email.to: keine E-Mail-Adresse: \"<a@example.com>\""},
  };
  for (const auto& [cfg, message] : cases) {
    const auto st = rovelog::validate(cfg);
    if (message.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st) << message;
      EXPECT_EQ(st.error().message, message);
    }
  }
  // 0 and 721 lie directly outside the range of 1 to 720, so a bound moved by one in either
  // direction of widening is noticed.
  for (const std::int64_t hours : {0, -1, 721}) {
    Config c = valid();
    c.Notify.RetryHours = hours;
    const auto st = rovelog::validate(c);
    ASSERT_FALSE(st) << hours;
    EXPECT_EQ(st.error().message, "notify.retryHours muss zwischen 1 und 720 liegen");
  }
}

// Both sides are encoded and compared as text. If one of the changed values reached the output, it
// would differ from that of a default Config. The encoder is called without validate, so the
// missing password does not matter.
TEST(NotifyConfig, NotWrittenByTheExampleFile) {
  Config c;
  c.Notify.Webhooks.push_back({.URL = "https://example.com/", .Secret = "x"});
  c.Notify.MQTT = true;
  c.Notify.OwnTracks = true;
  c.Notify.RetryHours = 5;
  EXPECT_EQ(rovelog::encodeConfigJSON(c), rovelog::encodeConfigJSON(Config{}));
}

}  // namespace
