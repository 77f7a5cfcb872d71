#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Quoted, Escapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"config.json", R"("config.json")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"Größe", R"("Größe")"},
      {"日本", R"("日本")"},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                  // a sequence cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // U+FFFD itself is printable
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},        // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
  };
  for (const Case& c : cases) EXPECT_EQ(base::quoted(c.in), c.out) << c.in;
}

}  // namespace
