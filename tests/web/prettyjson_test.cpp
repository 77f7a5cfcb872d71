#include "web/prettyjson.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace rovelog {
namespace {

using namespace std::string_literals;

TEST(PrettyJSON, Indents) {
  const struct {
    std::string name;
    std::string in;
    std::string out;
  } cases[] = {
      {"compact object with nested array", R"({"a":[1,2],"b":"x"})",
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"x\"\n}"},
      {"empty containers stay short", R"({"o":{},"a":[ ],"n":[{}]})",
       "{\n  \"o\": {},\n  \"a\": [],\n  \"n\": [\n    {}\n  ]\n}"},
      {"numbers and strings byte for byte", R"([1.50E+02,-0,"\u00e4\n\/",1e400])",
       "[\n  1.50E+02,\n  -0,\n  \"\\u00e4\\n\\/\",\n  1e400\n]"},
      {"keys byte for byte, duplicates kept", R"({"\u0061":1,"a":2})", "{\n  \"\\u0061\": 1,\n  \"a\": 2\n}"},
      {"scalar", "42", "42"},
      {"string", R"("x")", R"("x")"},
      {"empty object", "{}", "{}"},
      {"leading space dropped, trailing kept", " \t\n[true , null]\r\n ", "[\n  true,\n  null\n]\r\n "},
      {"white space inside replaced", "{ \"a\" :\n\t[ 1 ] }", "{\n  \"a\": [\n    1\n  ]\n}"},
      {"invalid UTF-8 in strings copied", "[\"\xff\xfe\",\"ok\"]", "[\n  \"\xff\xfe\",\n  \"ok\"\n]"},
      {"deep", "[[[]]]", "[\n  [\n    []\n  ]\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyJSON(c.in), c.out) << c.name;
}

TEST(PrettyJSON, NonJSONComesBackUnchanged) {
  const std::string cases[] = {
      "",
      "   ",
      "hello",
      "{\"a\":1} {\"b\":2}",
      "[1,2]]",
      "{\"a\":}",
      "\"unterminated",
      "[1,]",
      "\xff\xfe",
      std::string(100'000, '['),
      "{\"a\":1}\0"s,
  };
  for (const auto& in : cases) EXPECT_EQ(prettyJSON(in), in) << in.substr(0, 40);
}

// Nesting near the depth limit, repeated, would indent to gigabytes: such a
// text is handed back as it is, while the same shape at ordinary depth is
// indented.
TEST(PrettyJSON, RunawayIndentationIsRefused) {
  const auto repeated = [](std::size_t depth, int copies) {
    const std::string chunk = std::string(depth, '[') + std::string(depth, ']');
    std::string text = "[";
    for (int i = 0; i < copies; ++i) text += (i ? "," : "") + chunk;
    return text + "]";
  };
  const std::string deep = repeated(base::json::kMaxDepth - 1, 100);  // 200 kB in, 200 MB indented
  EXPECT_EQ(prettyJSON(deep), deep);
  const std::string shallow = repeated(5, 2000);
  const std::string out = prettyJSON(shallow);
  EXPECT_NE(out, shallow);
  EXPECT_TRUE(out.starts_with("[\n  [\n    [\n"));
}

// The output holds the same values as the input, in the same order, and is
// itself indented already.
TEST(PrettyJSON, KeepsValuesAndIsStable) {
  std::mt19937 rng(3);
  const std::vector<std::string> parts = {"1", "\"s\"", "[]", "{}", "[1,[2,{\"k\":null}]]", "{\"a\":{\"b\":[true]}}"};
  for (int round = 0; round < 200; ++round) {
    std::string in = "[";
    for (int i = 0; i < 1 + round % 7; ++i) in += (i ? "," : "") + parts[rng() % parts.size()];
    in += "]";
    const std::string out = prettyJSON(in);
    EXPECT_EQ(prettyJSON(out), out);
    std::string compact;
    bool inString = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const char c = out[i];
      if (c == '"' && (i == 0 || out[i - 1] != '\\')) inString = !inString;
      if (!inString && base::json::isSpace(c)) continue;
      compact += c;
    }
    EXPECT_EQ(compact, in);
  }
}

// Python's json.tool writes the same layout for texts whose numbers and
// strings it prints unchanged (integers, plain ASCII strings).
TEST(PrettyJSON, MatchesPythonJSONTool) {
  const std::string inputs[] = {
      R"({"state":{"reported":{"ts":1700000000000,"pr":1,"latlng":"54.68,25.28","alt":112,"io":[1,2,{}],"e":[]}}})",
      R"([[],[[]],{"a":{"b":{"c":[1,[2,[3]]]}}},"x",null,true,false])",
      R"({"k":-1,"l":"with \"quotes\" and \\ backslash"})",
  };
  const auto dir = std::filesystem::temp_directory_path() /
                   ("prettyjson_test_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  for (const auto& in : inputs) {
    const auto file = dir / "in.json";
    std::ofstream(file) << in;
    const std::string command = "python3 -m json.tool --indent 2 --no-ensure-ascii " + file.string();
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string expected;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) expected.append(buffer, n);
    ASSERT_FALSE(expected.empty()) << "python3 json.tool gave no output";
    expected.pop_back();  // json.tool ends with a newline
    EXPECT_EQ(prettyJSON(in), expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rovelog
