// web.publicURL: empty unless the file says otherwise, an http(s) address
// with a host where set, and never written by init-config.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

using rovelog::Config;

TEST(PublicURLConfig, DecodedAndChecked) {
  struct Case {
    const char* json;
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"{}", "", true},
      {R"({"web":{"publicURL":"https://tracker.example:8080"}})", "https://tracker.example:8080", true},
      {R"({"web":{"publicURL":"http://10.0.0.5/rovelog/"}})", "http://10.0.0.5/rovelog/", true},
      {R"({"web":{"publicURL":null}})", "", true},
      {R"({"web":{"publicURL":"ftp://tracker.example"}})", "ftp://tracker.example", false},
      {R"({"web":{"publicURL":"https://"}})", "https://", false},
      {R"({"web":{"publicURL":"https://tracker example"}})", "https://tracker example", false},
  };
  for (const Case& c : cases) {
    Config got;
    // The password is set before decoding and survives it, as no case has a dongle section. The
    // address is then the only thing left for validate to refuse.
    got.Dongle.Password = "geheim";
    const auto st = rovelog::decodeConfigJSON(c.json, got);
    ASSERT_TRUE(st) << c.json << ": " << st.error().message;
    EXPECT_EQ(got.Web.PublicURL, c.url) << c.json;
    const auto checked = rovelog::validate(got);
    EXPECT_EQ(bool(checked), c.valid) << c.json;
    if (!c.valid) {
      EXPECT_EQ(checked.error().message, "web.publicURL muss leer sein oder eine http- oder https-Adresse mit Host");
    }
  }
}

TEST(PublicURLConfig, NotWrittenByTheExampleFile) {
  Config c;
  // Any value other than the empty default will do; an empty one would make both sides equal by
  // itself.
  c.Web.PublicURL = "https://tracker.example";
  EXPECT_EQ(rovelog::encodeConfigJSON(c), rovelog::encodeConfigJSON(Config{}));
}

}  // namespace
