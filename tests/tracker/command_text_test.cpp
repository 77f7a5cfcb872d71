// The command texts an operator may send a tracker, the payload that
// carries one, and the answers read back.
#include "tracker/command_text.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace rovelog {
namespace {

using namespace std::string_literals;

// The limit counts bytes, with one text exactly at it and one a byte over. The run of \xc3 bytes
// is half that long, so its refusal comes from the broken UTF-8 and not from the length. The s
// suffix on "getver\0" keeps the NUL; a plain literal would end there and pass as getver.
TEST(CommandText, WhatIsRefused) {
  struct Case {
    std::string text;
    bool fit;
  };
  const Case cases[] = {
      {"getver", true},
      {"setparam 2004:tracker.example.org", true},
      {"setdigout 1?? 60", true},
      {R"(a "quoted\path" ü € 𝄞)", true},
      {std::string(kMaxCommandTextBytes, 'x'), true},
      {std::string(kMaxCommandTextBytes + 1, 'x'), false},
      {std::string(kMaxCommandTextBytes / 2, '\xc3') , false},  // lead bytes without their continuation
      {"", false},
      {"get\nver", false},
      {"get\tver", false},
      {"get\x7fver", false},
      {"get\xc2\x85ver", false},  // C1 control NEL
      {"get\xe2\x80\x8bver", false},  // zero-width space: not printable
      {"getver\0"s, false},
      {"\xff", false},
  };
  // commandTextFault returns a value when it objects, so a fit text is one that yields none.
  for (const Case& c : cases) EXPECT_EQ(!commandTextFault(c.text).has_value(), c.fit) << c.text;
}

TEST(CommandText, ThePayloadCarriesTheTextExactly) {
  for (const std::string text : {"getinfo", R"(setparam 2004:"x\y")", "ä\"\\/ü"}) {
    const std::string payload = commandPayload(text);
    auto doc = base::json::Document::parse(payload);
    ASSERT_TRUE(doc) << payload;
    ASSERT_TRUE(doc->root().isObject());
    auto cmd = doc->root().find("CMD");
    ASSERT_TRUE(cmd && cmd->isString()) << payload;
    // Parsing the payload and reading CMD back shows that quotes, backslashes and umlauts survive
    // the round trip.
    EXPECT_EQ(cmd->string(), text);
  }
  // Pins the bytes as well, which the round trip can't: no blanks, and one backslash before each
  // quote and backslash.
  EXPECT_EQ(commandPayload(R"(a"b\c)"), R"({"CMD":"a\"b\\c"})");
}

// An empty RSP is still an answer and must differ from no answer. The key counts only at the top
// level and in capitals, and its value must be a string.
TEST(CommandText, AnswersAreObjectsWithAStringRSP) {
  struct Case {
    const char* payload;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {R"({"RSP":"Ver:03.28.07_04 GPS:AXN_5.1.9"})", "Ver:03.28.07_04 GPS:AXN_5.1.9"},
      {R"(  {"RSP":"a\"b\\c\u00e4"} )", "a\"b\\cä"},
      {R"({"RSP":""})", ""},
      {R"({"RSP":1})", std::nullopt},
      {R"({"rsp":"x"})", std::nullopt},
      {R"({"state":{"reported":{"ts":1,"RSP":"x"}}})", std::nullopt},  // nested: a record
      {R"(["RSP"])", std::nullopt},
      {R"({"RSP":"x")", std::nullopt},
      {"\x08\x01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(commandAnswerText(c.payload), c.answer) << c.payload;
}

// SetParam asks as setparam does, so case makes no difference, while reading commands such as
// getparam go through without a question.
TEST(CommandText, SwitchingAndSettingAskFirst) {
  EXPECT_TRUE(commandNeedsConfirmation("setdigout 1"));
  EXPECT_TRUE(commandNeedsConfirmation("setparam 2004:x"));
  EXPECT_TRUE(commandNeedsConfirmation("SetParam 2004:x"));
  EXPECT_FALSE(commandNeedsConfirmation("getparam 2004"));
  EXPECT_FALSE(commandNeedsConfirmation("getver"));
  EXPECT_FALSE(commandNeedsConfirmation(" setparam"));
}

}  // namespace
}  // namespace rovelog
