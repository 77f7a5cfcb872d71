// store.groupCommit: read when present, false by default, never written by init-config.
#include <gtest/gtest.h>

#include <utility>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

using rovelog::Config;

// Here the default is false, so the two cases with true are the ones that prove the value is read,
// once with the keys in other case. A null, for the section or for the key, counts as absent.
TEST(StoreConfig, GroupCommitDecoded) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", false},
      {R"({"store":null})", false},
      {R"({"store":{}})", false},
      {R"({"store":{"groupCommit":null}})", false},
      {R"({"store":{"groupCommit":true}})", true},
      {R"({"store":{"groupCommit":false}})", false},
      {R"({"Store":{"GROUPCOMMIT":true}})", true},
  };
  for (const auto& [json, want] : cases) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(json, got);
    ASSERT_TRUE(st) << json << ": " << st.error().message;
    EXPECT_EQ(got.Store.GroupCommit, want) << json;
  }
}

// The number 1 does not stand for true. A boolean in place of the whole section is reported at
// store, without a key behind it.
TEST(StoreConfig, WrongKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"store":{"groupCommit":1}})", "store.groupCommit: Wahrheitswert erwartet, aber Zahl gefunden"},
      {R"({"store":true})", "store: Objekt erwartet, aber Wahrheitswert gefunden"},
  };
  for (const auto& [json, message] : cases) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(json, got);
    ASSERT_FALSE(st) << json;
    EXPECT_EQ(st.error().message, message);
  }
}

TEST(StoreConfig, NotWrittenByTheExampleFile) {
  Config c;
  // Set to the opposite of the default, so that the encoded texts would differ if the value were
  // written.
  c.Store.GroupCommit = true;
  EXPECT_EQ(rovelog::encodeConfigJSON(c), rovelog::encodeConfigJSON(Config{}));
}

}  // namespace
