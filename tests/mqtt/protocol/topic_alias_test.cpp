// The broker's topic aliases towards a client: which alias a delivery
// carries, reuse of the least recently used alias, and that a choice counts
// only once it is recorded.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mqtt/protocol/topic_alias.hpp"

namespace mqtt {
namespace {

struct Step {
  std::string topic;
  std::uint16_t alias;
  bool mapped;
};

TEST(OutboundTopicAliases, ChoosesAndReusesTheLeastRecentlyUsed) {
  const std::string longTopic = "geraete/352093081234567/pos/" + std::string(100, 'x');
  const struct {
    const char* name;
    std::uint16_t limit;
    std::vector<Step> steps;
  } cases[] = {
      {"one alias, alternating topics",
       1,
       {{"a", 1, false}, {"b", 1, false}, {"a", 1, false}, {"a", 1, true}, {"b", 1, false}, {"b", 1, true}}},
      {"use refreshes an alias",
       3,
       {{"a", 1, false},
        {"a", 1, true},
        {"b", 2, false},
        {"a", 1, true},
        {"c", 3, false},
        {"d", 2, false},  // b is the least recently used
        {"b", 1, false},  // then a
        {"a", 3, false},  // then c
        {"d", 2, true},
        {"b", 1, true}}},
      {"topics that differ only at the end",
       4,
       {{"a", 1, false},
        {"a/", 2, false},
        {longTopic, 3, false},
        {longTopic + "y", 4, false},
        {"a", 1, true},
        {longTopic, 3, true},
        {"a/", 2, true}}},
      {"more topics than aliases, round robin",
       2,
       {{"a", 1, false}, {"b", 2, false}, {"c", 1, false}, {"a", 2, false}, {"b", 1, false}, {"c", 2, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundTopicAliases aliases(c.limit);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const auto choice = aliases.choose(step.topic);
      EXPECT_EQ(choice.alias, step.alias) << "step " << i << " " << step.topic.substr(0, 8);
      EXPECT_EQ(choice.mapped, step.mapped) << "step " << i << " " << step.topic.substr(0, 8);
      aliases.record(step.topic, choice);
      EXPECT_LE(aliases.size(), c.limit);
    }
  }
}

// A delivery that was dropped after its alias was chosen (too large for the
// client) told the client nothing: what it would have mapped stays unmapped,
// and what it would have re-mapped keeps its old topic.
TEST(OutboundTopicAliases, AChoiceNotRecordedChangesNothing) {
  OutboundTopicAliases aliases(2);
  aliases.record("a", aliases.choose("a"));
  const auto fresh = aliases.choose("b");
  EXPECT_EQ(fresh.alias, 2);
  EXPECT_FALSE(fresh.mapped);
  EXPECT_EQ(aliases.size(), 1u);
  EXPECT_FALSE(aliases.choose("b").mapped);

  aliases.record("b", aliases.choose("b"));
  const auto takeover = aliases.choose("c");
  EXPECT_EQ(takeover.alias, 1);  // a's, the least recently used
  EXPECT_FALSE(takeover.mapped);
  // Not recorded: a still has alias 1, and stays the next to be taken over.
  const auto a = aliases.choose("a");
  EXPECT_TRUE(a.mapped);
  EXPECT_EQ(a.alias, 1);
  EXPECT_EQ(aliases.choose("c").alias, 1);
  EXPECT_FALSE(aliases.choose("c").mapped);
}

// Random deliveries, some of them dropped, against what a client that follows
// the packets knows and against a plain least-recently-used model: an alias
// sent alone always means the right topic on the client's side, aliases stay
// within the limit, and the one taken over is the least recently used.
TEST(OutboundTopicAliases, AgreesWithTheClientAndAPlainModel) {
  for (const std::uint16_t limit : std::initializer_list<std::uint16_t>{1, 2, 5, 64}) {
    SCOPED_TRACE(limit);
    std::mt19937 random(limit);
    OutboundTopicAliases aliases(limit);
    std::map<std::uint16_t, std::string> client;  // what the client maps, from the packets it got
    struct Used {
      std::string topic;
      unsigned lastUse;
    };
    std::map<std::uint16_t, Used> model;
    const unsigned topics = limit * 2u + 1u;
    for (unsigned now = 1; now <= 20'000; ++now) {
      const std::string topic = "t/" + std::to_string(random() % topics);
      const auto choice = aliases.choose(topic);
      ASSERT_GE(choice.alias, 1);
      ASSERT_LE(choice.alias, limit);

      std::uint16_t expected = 0;
      bool expectedMapped = false;
      for (const auto& [alias, used] : model) {
        if (used.topic != topic) continue;
        expected = alias;
        expectedMapped = true;
      }
      if (!expectedMapped && model.size() < limit) expected = static_cast<std::uint16_t>(model.size() + 1);
      if (!expectedMapped && model.size() == limit) {
        unsigned oldest = now;
        for (const auto& [alias, used] : model) {
          if (used.lastUse >= oldest) continue;
          oldest = used.lastUse;
          expected = alias;
        }
      }
      ASSERT_EQ(choice.alias, expected) << "delivery " << now;
      ASSERT_EQ(choice.mapped, expectedMapped) << "delivery " << now;
      if (choice.mapped) {
        ASSERT_EQ(client[choice.alias], topic) << "delivery " << now;
      }

      if (random() % 4 == 0) continue;  // dropped before it went out
      aliases.record(topic, choice);
      if (!choice.mapped) client[choice.alias] = topic;
      model[choice.alias] = Used{topic, now};
      ASSERT_EQ(aliases.size(), model.size());
    }
  }
}

}  // namespace
}  // namespace mqtt
