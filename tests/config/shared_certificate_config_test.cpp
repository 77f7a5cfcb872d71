// dongle.sharedCertificate: true unless the file says otherwise, and never
// written by init-config.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

namespace {

using rovelog::Config;

// As the default is true, only the two cases with false prove that the value is read. The others
// show that an empty file, a dongle section with other keys and a null leave the default alone.
TEST(SharedCertificateConfig, Decoded) {
  struct Case {
    const char* json;
    bool shared;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"dongle":{"password":"x"}})", true},
      {R"({"dongle":{"sharedCertificate":false}})", false},
      {R"({"dongle":{"sharedCertificate":true}})", true},
      {R"({"dongle":{"sharedCertificate":null}})", true},
      {R"({"Dongle":{"SHAREDCERTIFICATE":false}})", false},
  };
  for (const Case& c : cases) {
    Config got;
    const auto st = rovelog::decodeConfigJSON(c.json, got);
    ASSERT_TRUE(st) << c.json << ": " << st.error().message;
    EXPECT_EQ(got.Dongle.SharedCertificate, c.shared) << c.json;
  }
}

// The text "nein" is not interpreted as false; only a JSON boolean is accepted.
TEST(SharedCertificateConfig, WrongKind) {
  Config got;
  const auto st = rovelog::decodeConfigJSON(R"({"dongle":{"sharedCertificate":"nein"}})", got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "dongle.sharedCertificate: Wahrheitswert erwartet, aber Text gefunden");
}

TEST(SharedCertificateConfig, NotWrittenByTheExampleFile) {
  Config c;
  // This must be the opposite of the default. With true both configurations would be equal and the
  // comparison would prove nothing.
  c.Dongle.SharedCertificate = false;
  EXPECT_EQ(rovelog::encodeConfigJSON(c), rovelog::encodeConfigJSON(Config{}));
}

}  // namespace
