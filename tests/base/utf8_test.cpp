/*
 * Checks base::walkUTF8, which hands the ASCII bytes of a string to one callback and everything
 * else to another, along with isValidUTF8 and toValidUTF8. One table holds all three to the same
 * reading of each input, and a second test covers ending a walk early.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace {

// The walk written out: an ASCII byte as itself, a valid sequence as
// <U+code point:length>, an invalid byte as <!hex>.
std::string walked(std::string_view s) {
  std::string out;
  // Neither callback returns a value, so nothing stops this walk before the end of the string.
  base::walkUTF8(
      s, [&out](unsigned char b) { out.push_back(static_cast<char>(b)); },
      [&out](const base::UTF8Char& c, std::string_view bytes) {
        if (c.valid)
          out += fmt::format("<U+{:04X}:{}>", static_cast<std::uint32_t>(c.cp), bytes.size());
        else
          out += fmt::format("<!{:02x}>", static_cast<unsigned char>(bytes[0]));
      });
  return out;
}

TEST(WalkUTF8, GivesASCIIBytesSequencesAndInvalidBytes) {
  struct Case {
    std::string in, walk;
    bool valid;
    // One U+FFFD stands for each invalid byte, so the cut sequence e2 82 before an a is repaired
    // to two of them and the a survives.
    std::string repaired;
  };
  const Case cases[] = {
      {"", "", true, ""},
      {"ab", "ab", true, "ab"},
      {"Größe", "Gr<U+00F6:2><U+00DF:2>e", true, "Größe"},
      {"\xe2\x82\xac!", "<U+20AC:3>!", true, "\xe2\x82\xac!"},
      {"\xf0\x9f\x98\x80", "<U+1F600:4>", true, "\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a<!ff>b", false, "a\xef\xbf\xbd" "b"},
      {"\xc3", "<!c3>", false, "\xef\xbf\xbd"},                                       // cut short
      {"\xe2\x82" "a", "<!e2><!82>a", false, "\xef\xbf\xbd\xef\xbf\xbd" "a"},        // one byte at a time
      {"\xc0\xaf", "<!c0><!af>", false, "\xef\xbf\xbd\xef\xbf\xbd"},                 // overlong
      {"\xed\xa0\x80", "<!ed><!a0><!80>", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "<!f4><!90><!80><!80>", false,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walked(c.in), c.walk) << c.in;
    EXPECT_EQ(base::isValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(base::toValidUTF8(c.in), c.repaired) << c.in;
  }
}

TEST(WalkUTF8, StopsWhereACallbackReturnsFalse) {
  std::string seen;
  const bool reachedEnd = base::walkUTF8(
      "ab=cd", [&seen](unsigned char b) {
        // Stopping at = keeps c and d out of seen, and the walk reports false because it didn't
        // reach the end.
        if (b == '=') return false;
        seen.push_back(static_cast<char>(b));
        return true;
      },
      [](const base::UTF8Char&, std::string_view) {});
  EXPECT_FALSE(reachedEnd);
  EXPECT_EQ(seen, "ab");

  int sequences = 0;
  // The sequence callback can stop the walk too: ä counts 1 and goes on, the byte 0xff counts 2
  // and returns false, and ü is not visited.
  EXPECT_FALSE(base::walkUTF8(
      "ä\xffü", [](unsigned char) {},
      [&sequences](const base::UTF8Char& c, std::string_view) {
        ++sequences;
        return c.valid;
      }));
  EXPECT_EQ(sequences, 2);
}

}  // namespace
