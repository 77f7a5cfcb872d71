#include "base/int_syntax.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using base::IntSyntaxError;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ParseInt64, AcceptedForms) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"10", 10},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"1_0_0", 100},
      {"0x_ff", 255},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"-1_2", -12},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0777777777777777777777", kMax},
  };
  for (const Case& c : cases) {
    const auto got = base::parseInt64(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseInt64, Rejected) {
  struct Case {
    std::string text;
    IntSyntaxError want;
  };
  const Case cases[] = {
      {"", IntSyntaxError::Parse},
      {"+", IntSyntaxError::Parse},
      {"-", IntSyntaxError::Parse},
      {"+-1", IntSyntaxError::Parse},
      {"--1", IntSyntaxError::Parse},
      {" 1", IntSyntaxError::Parse},
      {"1 ", IntSyntaxError::Parse},
      {"abc", IntSyntaxError::Parse},
      {"1.5", IntSyntaxError::Parse},
      {"1e3", IntSyntaxError::Parse},
      {"0x", IntSyntaxError::Parse},
      {"0b", IntSyntaxError::Parse},
      {"0x1g", IntSyntaxError::Parse},
      {"08", IntSyntaxError::Parse},
      {"0o8", IntSyntaxError::Parse},
      {"0b2", IntSyntaxError::Parse},
      {"1__0", IntSyntaxError::Parse},
      {"_1", IntSyntaxError::Parse},
      {"1_", IntSyntaxError::Parse},
      {"0x_", IntSyntaxError::Parse},
      {"-_1", IntSyntaxError::Parse},
      {"１", IntSyntaxError::Parse},  // a full-width digit is no digit
      {"9223372036854775808", IntSyntaxError::Range},
      {"-9223372036854775809", IntSyntaxError::Range},
      {"18446744073709551616", IntSyntaxError::Range},
      {"99999999999999999999999999", IntSyntaxError::Range},
      {"0x10000000000000000", IntSyntaxError::Range},
      {"0x8000000000000000", IntSyntaxError::Range},
      // The overflow is met before the bad character.
      {"99999999999999999999x", IntSyntaxError::Range},
      {"99999999999999999999_", IntSyntaxError::Range},
  };
  for (const Case& c : cases) {
    const auto got = base::parseInt64(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error(), c.want) << c.text;
  }
}

TEST(ParseInt64, ErrorTexts) {
  EXPECT_EQ(base::intSyntaxErrorText(IntSyntaxError::Parse), "parse error");
  EXPECT_EQ(base::intSyntaxErrorText(IntSyntaxError::Range), "value out of range");
}

}  // namespace
