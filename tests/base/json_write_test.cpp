/*
 * Runs base::json::appendString over a table of byte strings and compares the whole buffer with
 * the expected JSON literal, surrounding quotes included.
 */
#include "base/json_write.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JSONAppendString, EscapesWhatJSONNeedsAndRepairsUTF8) {
  struct Case {
    std::string in, out;
  };
  // Each invalid byte becomes its own U+FFFD, so the three bytes of an encoded surrogate give
  // three.
  const Case cases[] = {
      {"", R"("")"},
      {"a/b", R"("a/b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\a\b\f\v", R"("\u0007\u0008\u000c\u000b")"},  // no short forms but \n \r \t
      {std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},  // not a control to JSON
      {"Größe", R"("Größe")"},
      {"\xe2\x80\x8b", "\"\xe2\x80\x8b\""},  // valid, however invisible
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    // The buffer starts non-empty, so a call that overwrote it instead of appending would lose the
    // x and fail.
    std::string out = "x";
    base::json::appendString(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.in;
  }
}

}  // namespace
