// web.liveViewers: 256 unless the file says otherwise, checked, and never
// written by init-config.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

using rovelog::Config;

TEST(LiveViewersConfig, DecodedWhenPresent) {
  // A missing key and a null both leave the default of 256. Letter case is ignored for the section
  // as well as for the key inside it.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"{}", 256},
      {R"({"web":{"liveViewers":2}})", 2},
      {R"({"WEB":{"LIVEVIEWERS":1000}})", 1000},
      {R"({"web":{"liveViewers":null}})", 256},
  };
  for (const auto& [json, viewers] : cases) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(json, got);
    ASSERT_TRUE(st) << json << ": " << st.error().message;
    EXPECT_EQ(got.Web.LiveViewers, viewers) << json;
  }
  Config wrong;
  const auto st = rovelog::decodeConfigJSON(R"({"web":{"liveViewers":"8"}})", wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "web.liveViewers: ganze Zahl erwartet, aber Text gefunden");
}

TEST(LiveViewersConfig, Validated) {
  Config c;
  // The login rule would otherwise refuse this Config whatever the number of viewers.
  c.Dongle.Password = "geheim";
  for (const std::int64_t viewers : {1, 2, 256, 10000}) {
    c.Web.LiveViewers = viewers;
    EXPECT_TRUE(rovelog::validate(c)) << viewers;
  }
  // 0 is refused here, unlike for databasePool, so it cannot stand for "no limit" or "off". 10001
  // is the first value above the range, and both ends, 1 and 10000, pass in the loop above.
  for (const std::int64_t viewers : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{10001}, INT64_MAX}) {
    c.Web.LiveViewers = viewers;
    const auto st = rovelog::validate(c);
    ASSERT_FALSE(st) << viewers;
    EXPECT_EQ(st.error().message, "web.liveViewers muss zwischen 1 und 10000 liegen");
  }
}

TEST(LiveViewersConfig, NotWrittenByTheExampleFile) {
  Config c;
  // 12 is not the default, so equal texts show that the encoder leaves the setting out.
  c.Web.LiveViewers = 12;
  EXPECT_EQ(rovelog::encodeConfigJSON(c), rovelog::encodeConfigJSON(Config{}));
}

}  // namespace
