// retention.days: read when present, checked, and never written by init-config.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

using rovelog::Config;

TEST(RetentionConfig, AbsentKeepsEverything) {
  Config c;
  ASSERT_TRUE(rovelog::decodeConfigJSON("{}", c));
  EXPECT_EQ(c.Retention.Days, 0);
}

TEST(RetentionConfig, Decoded) {
  struct Case {
    const char* json;
    std::int64_t days;
  };
  const Case cases[] = {
      {R"({"retention":{"days":30}})", 30},
      {R"({"retention":{"days":0}})", 0},
      {R"({"retention":null})", 0},
      {R"({"retention":{}})", 0},
      {R"({"retention":{"days":null}})", 0},
      {R"({"Retention":{"DAYS":7}})", 7},
      {R"({"retention":{"days":1},"retention":{"other":2}})", 1},
  };
  for (const Case& c : cases) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(c.json, got);
    ASSERT_TRUE(st) << c.json << ": " << st.error().message;
    EXPECT_EQ(got.Retention.Days, c.days) << c.json;
  }
}

TEST(RetentionConfig, WrongKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"retention":{"days":"30"}})", "retention.days: ganze Zahl erwartet, aber Text gefunden"},
      {R"({"retention":{"days":1.5}})",
       "retention.days: ganze Zahl erwartet, aber Zahl mit Nachkommastellen oder Exponent gefunden"},
      {R"({"retention":30})", "retention: Objekt erwartet, aber Zahl gefunden"},
  };
  for (const auto& [json, message] : cases) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(json, got);
    ASSERT_FALSE(st) << json;
    EXPECT_EQ(st.error().message, message);
  }
}

TEST(RetentionConfig, Validated) {
  Config c;
  c.Dongle.Password = "geheim";
  for (const std::int64_t days : {0, 1, 30, 100000}) {
    c.Retention.Days = days;
    EXPECT_TRUE(rovelog::validate(c)) << days;
  }
  for (const std::int64_t days : {std::int64_t{-1}, std::int64_t{100001}, INT64_MAX, INT64_MIN}) {
    c.Retention.Days = days;
    const auto st = rovelog::validate(c);
    ASSERT_FALSE(st) << days;
    EXPECT_EQ(st.error().message, "retention.days muss zwischen 0 und 100000 liegen");
  }
}

// The example file stays as it was: the setting is documented, not written.
TEST(RetentionConfig, NotWrittenByTheExampleFile) {
  Config c;
  c.Retention.Days = 30;
  EXPECT_EQ(rovelog::encodeConfigJSON(c), rovelog::encodeConfigJSON(Config{}));
}

}  // namespace
