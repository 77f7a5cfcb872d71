// Topic names, topic filters, shared subscriptions and matching.

#include <gtest/gtest.h>

#include <string>

#include "mqtt/protocol/topic.hpp"

namespace mqtt {
namespace {

TEST(TopicName, Validity) {
  const struct {
    // A std::string carries its own length, so the name with an embedded NUL reaches the check
    // with all three bytes; a plain literal would end at the NUL. The longest valid name has
    // 65,535 bytes, the most a two-byte length prefix can express.
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"geraete/352093081234567/pos", true},
      {"/", true},
      {"a//b", true},
      {"$SYS/broker/uptime", true},
      {"mit leerzeichen/ä/€/🚗", true},
      {std::string(65535, 'a'), true},
      {"", false},
      {std::string(65536, 'a'), false},
      {"a/+", false},
      {"+", false},
      {"a/#", false},
      {"a#", false},
      {"a+b", false},
      {std::string("a\0b", 3), false},
      {"\xff", false},
      {"\xc3", false},            // truncated sequence
      {"\xed\xa0\x80", false},    // surrogate
      {"\xc0\xaf", false},        // overlong
  };
  // The message shows at most 40 bytes, so a failure on one of the huge names stays readable.
  for (const auto& c : cases) EXPECT_EQ(isValidTopicName(c.name), c.valid) << c.name.substr(0, 40);
}

TEST(TopicFilter, Validity) {
  const struct {
    // The longest valid filter is built from 2 + 65,531 + 2 = 65,535 bytes. For shared filters the
    // part after the group must be a valid filter itself: "$share/g//" leaves "/", which is one,
    // while "$share/g/" leaves nothing.
    std::string filter;
    bool valid;
  } cases[] = {
      {"a", true},
      {"#", true},
      {"+", true},
      {"+/+", true},
      {"/+", true},
      {"a/#", true},
      {"a/+/b/#", true},
      {"+/#", true},
      {"$SYS/#", true},
      {"a//+", true},
      {"$share/gruppe/a/+", true},
      {"$share/g/#", true},
      {"$share/g//", true},
      {"$sharex/a", true},  // an ordinary filter
      {"$SHARE/g/a", true},  // the prefix is case-sensitive: an ordinary filter
      {"+/" + std::string(65531, 'x') + "/+", true},
      {"", false},
      {"a#", false},
      {"a/#/b", false},
      {"#/a", false},
      {"a/b#", false},
      {"a+", false},
      {"+a/b", false},
      {"a/++", false},
      {"##", false},
      {std::string("a/\0", 3), false},
      {"\xfe", false},
      {std::string(65536, 'a'), false},
      {"$share/", false},
      {"$share/g", false},
      {"$share/g/", false},
      {"$share//a", false},
      {"$share/g+/a", false},
      {"$share/#/a", false},
      {"$share/g/a#", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidTopicFilter(c.filter), c.valid) << c.filter.substr(0, 40);
}

TEST(SharedSubscription, Parsing) {
  // The group ends at the first slash after the prefix and the rest is kept whole, so "$share/g//"
  // gives the group "g" and the filter "/". Where shared is false, the last two columns are not
  // looked at.
  const struct {
    const char* filter;
    bool shared;
    const char* group;
    const char* inner;
  } cases[] = {
      {"$share/g/a/b", true, "g", "a/b"},
      {"$share/gruppe-1/#", true, "gruppe-1", "#"},
      {"$share/g//", true, "g", "/"},
      {"$share/g/$SYS/#", true, "g", "$SYS/#"},
      {"a/b", false, "", ""},
      {"$share", false, "", ""},
      {"$share/", false, "", ""},
      {"$share/g", false, "", ""},
      {"$share//a", false, "", ""},
      {"$share/g+/a", false, "", ""},
      {"$share/g/", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parseSharedSubscription(c.filter);
    // A malformed shared filter and an ordinary one give the same empty result, so telling them
    // apart takes isValidTopicFilter as well.
    ASSERT_EQ(parsed.has_value(), c.shared) << c.filter;
    if (!parsed) continue;
    EXPECT_EQ(parsed->group, c.group) << c.filter;
    EXPECT_EQ(parsed->filter, c.inner) << c.filter;
  }
}

// The fields point to string literals, which live as long as the program, so the table can be a
// plain constant array.
struct MatchCase {
  const char* filter;
  const char* topic;
  bool matches;
};

// Shared with the tree test, which must agree with topicMatches on all of them.
extern const MatchCase kMatchCases[];
extern const std::size_t kMatchCaseCount;

// The empty topic is not a valid name, yet matching must still give an answer for it: "+" does not
// match it. Matching goes level by level, so "a/#" takes "a" and "a/b" but not "ab", although "ab"
// starts with the same letter.
const MatchCase kMatchCases[] = {
    {"a", "a", true},
    {"a", "b", false},
    {"a", "a/b", false},
    {"a/b", "a", false},
    {"a/b", "a/b", true},
    {"A/b", "a/b", false},
    {"+", "a", true},
    {"+", "a/b", false},
    {"+", "/", false},
    {"+/+", "/", true},
    {"/+", "/a", true},
    {"+", "", false},
    {"a/+", "a/b", true},
    {"a/+", "a/", true},  // "+" matches an empty level
    {"a/+", "a", false},
    {"a/+", "a/b/c", false},
    {"a/+/c", "a/b/c", true},
    {"a/+/c", "a/b/d", false},
    {"+/+/+", "a/b/c", true},
    {"#", "a", true},
    {"#", "a/b/c", true},
    {"#", "/", true},
    {"a/#", "a", true},  // also the parent level
    {"a/#", "a/", true},
    {"a/#", "a/b", true},
    {"a/#", "a/b/c", true},
    {"a/#", "ab", false},
    {"a/#", "b/a", false},
    {"a/b/#", "a", false},
    {"+/#", "a", true},
    {"+/#", "a/b", true},
    {"a/+/#", "a/b", true},
    {"a/+/#", "a", false},
    {"//#", "//", true},
    {"a//b", "a//b", true},
    {"a//b", "a/b", false},
    // $-topics: no wildcard at the first level matches them.
    {"#", "$SYS/broker/uptime", false},
    {"+/broker/uptime", "$SYS/broker/uptime", false},
    {"+/#", "$SYS/x", false},
    {"$SYS/#", "$SYS/broker/uptime", true},
    {"$SYS/#", "$SYS", true},
    {"$SYS/+/uptime", "$SYS/broker/uptime", true},
    {"$SYS/broker/+", "$SYS/broker/uptime", true},
    {"#", "$", false},
    {"$share", "$share", true},
    {"a/$SYS/#", "a/$SYS/x", true},
    {"+/$SYS", "a/$SYS", true},
    {"ä/+", "ä/ö", true},
};
// The size can be taken only after the definition above, because the earlier declaration leaves
// the array bound open.
const std::size_t kMatchCaseCount = std::size(kMatchCases);

// Filter and topic are both strings, so swapping the two arguments would compile; the filter comes
// first.
TEST(TopicMatches, Table) {
  for (const auto& c : kMatchCases)
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.matches) << c.filter << " vs " << c.topic;
}

}  // namespace
}  // namespace mqtt
