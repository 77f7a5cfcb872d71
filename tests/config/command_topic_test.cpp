// The template of the trackers' command topic: which templates are usable,
// and which topics and subscription filters name a device's command topic.
#include "config/command_topic.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/config_decode.hpp"

namespace rovelog {
namespace {

// Each row breaks or keeps one rule. The placeholder must stand exactly once and fill a whole
// level, so "x{imei}/c" and "{imei}/{imei}" fail. Wildcards and a leading "$SYS" level are refused
// as well.
TEST(CommandTopic, UsableTemplates) {
  struct Case {
    const char* topicTemplate;
    bool usable;
  };
  const Case cases[] = {
      {"{imei}/commands", true}, {"teltonika/{imei}/cmd", true}, {"{imei}", true},
      {"commands", false},       {"{imei}/{imei}", false},       {"x{imei}/c", false},
      {"+/{imei}", false},       {"{imei}/#", false},            {"$SYS/{imei}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(commandTopicUsable(c.topicTemplate), c.usable) << c.topicTemplate;
  EXPECT_EQ(commandTopicOf("teltonika/{imei}/cmd", "356307042441013"), "teltonika/356307042441013/cmd");
}

TEST(CommandTopic, TheDeviceOfATopicAndOfAFilter) {
  constexpr const char* kTemplate = "{imei}/commands";
  using Found = std::optional<std::string_view>;
  EXPECT_EQ(deviceOfCommandTopic(kTemplate, "356307042441013/commands"), Found("356307042441013"));
  EXPECT_EQ(deviceOfCommandTopic(kTemplate, "356307042441013/data"), std::nullopt);
  EXPECT_EQ(deviceOfCommandTopic(kTemplate, "356307042441013/commands/x"), std::nullopt);
  struct Case {
    const char* filter;
    Found device;
  };
  // A filter names a device when it spells out the IMEI at the placeholder's level and can match
  // that device's command topic. "356307042441013/+" does, since "+" covers "commands".
  // "356307042441013" alone has one level too few.
  const Case cases[] = {
      {"356307042441013/commands", "356307042441013"},
      {"356307042441013/#", "356307042441013"},
      {"356307042441013/+", "356307042441013"},
      {"356307042441013/commands/#", "356307042441013"},  // "#" matches the parent level too
      {"#", std::nullopt},
      {"+/commands", std::nullopt},
      {"356307042441013/data", std::nullopt},
      {"356307042441013/commands/x", std::nullopt},
      {"356307042441013", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(deviceOfCommandFilter(kTemplate, c.filter), c.device) << c.filter;
  // "t/#" reaches the command topics of many devices but spells out no IMEI, so no single device
  // results. A "+" at another level does no harm, as the next line shows.
  EXPECT_EQ(deviceOfCommandFilter("t/{imei}/c", "t/#"), std::nullopt);
  EXPECT_EQ(deviceOfCommandFilter("t/{imei}/c", "+/356307042441013/c"), Found("356307042441013"));
}

TEST(CommandTopic, Settings) {
  Config cfg;
  // validate() refuses the default empty password, which would hide the result for the command
  // settings.
  cfg.Dongle.Password = "x";
  EXPECT_EQ(cfg.Commands.Topic, "{imei}/commands");
  EXPECT_EQ(cfg.Commands.ExpireHours, 24);
  ASSERT_TRUE(decodeConfigJSON(R"({"commands":{"topic":"cmd/{imei}","expireHours":2}})", cfg));
  EXPECT_EQ(cfg.Commands.Topic, "cmd/{imei}");
  EXPECT_EQ(cfg.Commands.ExpireHours, 2);
  EXPECT_TRUE(validate(cfg));
  for (const char* bad : {R"({"commands":{"topic":"cmd/#"}})", R"({"commands":{"expireHours":0}})",
                          R"({"commands":{"expireHours":8761}})"}) {
    // Decoding writes over what is already there, so a shared Config would carry the bad topic
    // into the next rows.
    Config c;
    c.Dongle.Password = "x";
    // The decoder takes these values, and only validate() refuses them.
    ASSERT_TRUE(decodeConfigJSON(bad, c));
    EXPECT_FALSE(validate(c)) << bad;
  }
}

}  // namespace
}  // namespace rovelog
