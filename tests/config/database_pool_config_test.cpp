// databasePool: read when present, checked, and never written by init-config.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

using rovelog::Config;

TEST(DatabasePoolConfig, DecodedWhenPresent) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"{}", 0},
      {R"({"databasePool":16})", 16},
      {R"({"DATABASEPOOL":3})", 3},
      {R"({"databasePool":null})", 0},
  };
  for (const auto& [json, pool] : cases) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(json, got);
    ASSERT_TRUE(st) << json << ": " << st.error().message;
    EXPECT_EQ(got.DatabasePool, pool) << json;
  }
  Config wrong;
  const auto st = rovelog::decodeConfigJSON(R"({"databasePool":"8"})", wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "databasePool: ganze Zahl erwartet, aber Text gefunden");
}

TEST(DatabasePoolConfig, Validated) {
  Config c;
  c.Dongle.Password = "geheim";
  for (const std::int64_t pool : {0, 1, 8, 1000}) {
    c.DatabasePool = pool;
    EXPECT_TRUE(rovelog::validate(c)) << pool;
  }
  for (const std::int64_t pool : {std::int64_t{-1}, std::int64_t{1001}, INT64_MAX}) {
    c.DatabasePool = pool;
    const auto st = rovelog::validate(c);
    ASSERT_FALSE(st) << pool;
    EXPECT_EQ(st.error().message, "databasePool muss zwischen 0 und 1000 liegen");
  }
}

TEST(DatabasePoolConfig, NotWrittenByTheExampleFile) {
  Config c;
  c.DatabasePool = 12;
  EXPECT_EQ(rovelog::encodeConfigJSON(c), rovelog::encodeConfigJSON(Config{}));
}

}  // namespace
