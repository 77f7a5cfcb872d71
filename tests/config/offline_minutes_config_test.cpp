// web.offlineMinutes: 30 unless the file says otherwise, checked, and never
// written by init-config.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

using rovelog::Config;

// A missing section, a section without the key and an explicit null all leave the default of 30 in
// place. Keys match regardless of case.
TEST(OfflineMinutesConfig, DecodedWhenPresent) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"{}", 30},
      {R"({"web":{"port":8081}})", 30},
      {R"({"web":{"offlineMinutes":5}})", 5},
      {R"({"WEB":{"OFFLINEMINUTES":120}})", 120},
      {R"({"web":{"offlineMinutes":null}})", 30},
  };
  for (const auto& [json, minutes] : cases) {
    // A new Config per case makes sure that an expected 30 is the default and not left over from
    // the case before.
    Config got;
    const auto st = rovelog::decodeConfigJSON(json, got);
    ASSERT_TRUE(st) << json << ": " << st.error().message;
    EXPECT_EQ(got.Web.OfflineMinutes, minutes) << json;
  }
  // Nothing is converted to fit: the text "30" is refused although it holds a number, and 2.5 is
  // refused instead of rounded.
  const std::pair<const char*, const char*> wrong[] = {
      {R"({"web":{"offlineMinutes":"30"}})", "web.offlineMinutes: ganze Zahl erwartet, aber Text gefunden"},
      {R"({"web":{"offlineMinutes":2.5}})",
       "web.offlineMinutes: ganze Zahl erwartet, aber Zahl mit Nachkommastellen oder Exponent gefunden"},
  };
  for (const auto& [json, message] : wrong) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(json, got);
    ASSERT_FALSE(st) << json;
    EXPECT_EQ(st.error().message, message);
  }
}

// The password is set so that the minutes are the only value that can fail. Both ends of the
// range, 1 and 10080 (seven days), must pass.
TEST(OfflineMinutesConfig, Validated) {
  Config c;
  c.Dongle.Password = "geheim";
  for (const std::int64_t minutes : {1, 30, 1440, 10080}) {
    c.Web.OfflineMinutes = minutes;
    EXPECT_TRUE(rovelog::validate(c)) << minutes;
  }
  // The braced list needs one common element type, hence the explicit std::int64_t beside
  // INT64_MAX.
  for (const std::int64_t minutes : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{10081}, INT64_MAX}) {
    c.Web.OfflineMinutes = minutes;
    const auto st = rovelog::validate(c);
    ASSERT_FALSE(st) << minutes;
    EXPECT_EQ(st.error().message, "web.offlineMinutes muss zwischen 1 und 10080 liegen");
  }
}

TEST(OfflineMinutesConfig, NotWrittenByTheExampleFile) {
  Config c;
  c.Web.OfflineMinutes = 90;
  EXPECT_EQ(rovelog::encodeConfigJSON(c), rovelog::encodeConfigJSON(Config{}));
  // The comparison above would also hold if the encoder wrote a fixed entry for both. This search
  // rules out the key itself.
  EXPECT_EQ(rovelog::encodeConfigJSON(c).find("offline"), std::string::npos);
}

}  // namespace
