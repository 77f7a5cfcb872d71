// The subscription tree finds exactly the filters that match a topic, also with
// 100,000 subscriptions, shared subscriptions and hostile depths.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mqtt/protocol/topic.hpp"
#include "mqtt/core/topic_tree.hpp"

namespace mqtt {
namespace {

using Tree = TopicTree<std::set<std::string>>;  // filter -> subscribed clients

std::set<std::string> matchedFilters(const Tree& tree, std::string_view topic) {
  std::set<std::string> out;
  tree.forEachMatch(topic, [&out](std::string_view filter, const auto&) {
    EXPECT_TRUE(out.emplace(filter).second) << "visited twice: " << filter;
  });
  return out;
}

// What topicMatches says, filter by filter: the tree must agree.
std::set<std::string> expectedFilters(const std::vector<std::string>& filters, std::string_view topic) {
  std::set<std::string> out;
  for (const auto& filter : filters) {
    const auto shared = parseSharedSubscription(filter);
    if (topicMatches(shared ? shared->filter : std::string_view(filter), topic)) out.insert(filter);
  }
  return out;
}

const std::vector<std::string> kFilters = {
    "a", "b", "a/b", "A/b", "+", "+/+", "/+", "a/+", "a/+/c", "+/+/+", "#", "a/#", "a/b/#", "+/#", "a/+/#",
    "//#", "a//b", "$SYS/#", "$SYS/+/uptime", "$SYS/broker/+", "+/broker/uptime", "a/$SYS/#", "+/$SYS",
    "ä/+", "$share/g/a/+", "$share/h/a/+", "$share/g/#", "$share/g/$SYS/#", "$share/g/+/b",
};

const std::vector<std::string> kTopics = {
    "a", "b", "a/b", "a/", "a/b/c", "a/b/d", "/", "/a", "//", "a//b", "ab", "b/a", "$SYS", "$SYS/broker/uptime",
    "$SYS/x", "$", "a/$SYS/x", "a/$SYS", "ä/ö", "x/b", "A/b",
};

TEST(TopicTree, AgreesWithTopicMatchesOnEveryFilterAndTopic) {
  Tree tree;
  for (const auto& filter : kFilters) tree.insert(filter).first.insert("client");
  EXPECT_EQ(tree.size(), kFilters.size());
  for (const auto& topic : kTopics) EXPECT_EQ(matchedFilters(tree, topic), expectedFilters(kFilters, topic)) << topic;
}

TEST(TopicTree, ParentLevelAndDollarTopics) {
  Tree tree;
  for (const auto* filter : {"a/#", "#", "+/x", "$SYS/#", "$share/g/#"}) tree.insert(filter);
  EXPECT_EQ(matchedFilters(tree, "a"), (std::set<std::string>{"a/#", "#", "$share/g/#"}));
  EXPECT_EQ(matchedFilters(tree, "$SYS/x"), (std::set<std::string>{"$SYS/#"}));
  EXPECT_EQ(matchedFilters(tree, "b/x"), (std::set<std::string>{"#", "+/x", "$share/g/#"}));
}

TEST(TopicTree, InsertFindErase) {
  Tree tree;
  auto [entry, created] = tree.insert("a/+");
  EXPECT_TRUE(created);
  entry.insert("c1");
  auto [again, createdAgain] = tree.insert("a/+");
  EXPECT_FALSE(createdAgain);
  EXPECT_EQ(&again, &entry);
  EXPECT_EQ(again, std::set<std::string>{"c1"});
  ASSERT_NE(tree.find("a/+"), nullptr);
  EXPECT_EQ(tree.find("a/b"), nullptr);
  EXPECT_EQ(tree.find("$share/g/a/+"), nullptr);  // the shared one is its own entry

  tree.insert("$share/g/a/+");
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_FALSE(tree.erase("a/b"));
  EXPECT_FALSE(tree.erase("x/y/z"));
  EXPECT_FALSE(tree.erase("$share/h/a/+"));
  EXPECT_TRUE(tree.erase("a/+"));
  EXPECT_FALSE(tree.erase("a/+"));
  EXPECT_EQ(matchedFilters(tree, "a/b"), std::set<std::string>{"$share/g/a/+"});
  EXPECT_TRUE(tree.erase("$share/g/a/+"));
  EXPECT_TRUE(tree.empty());
  EXPECT_TRUE(matchedFilters(tree, "a/b").empty());
  // Erasing pruned the branches; the tree is as good as new.
  tree.insert("a/#");
  EXPECT_EQ(matchedFilters(tree, "a/b"), std::set<std::string>{"a/#"});
}

TEST(TopicTree, ErasingOneFilterKeepsItsNeighbours) {
  Tree tree;
  const std::vector<std::string> filters = {"a/b/c", "a/b", "a/b/#", "a/+/c", "a", "a/#"};
  for (const auto& f : filters) tree.insert(f);
  std::vector<std::string> left = filters;
  for (const auto& f : filters) {
    ASSERT_TRUE(tree.erase(f)) << f;
    left.erase(std::ranges::find(left, f));
    for (const auto* topic : {"a", "a/b", "a/b/c", "a/x/c"})
      EXPECT_EQ(matchedFilters(tree, topic), expectedFilters(left, topic)) << "after erasing " << f << ": " << topic;
  }
  EXPECT_TRUE(tree.empty());
}

TEST(TopicTree, EntriesNeedNotBeMovableAndStayInPlace) {
  TopicTree<std::atomic<int>> tree;
  auto& counter = tree.insert("$share/g/a").first;
  counter = 1;
  for (int i = 0; i < 1000; ++i) tree.insert("x/" + std::to_string(i));
  for (int i = 0; i < 1000; i += 2) tree.erase("x/" + std::to_string(i));
  EXPECT_EQ(&tree.insert("$share/g/a").first, &counter);
  int seen = 0;
  tree.forEachMatch("a", [&seen](std::string_view, const std::atomic<int>& c) { seen += c.load(); });
  EXPECT_EQ(seen, 1);
}

TEST(TopicTree, HundredThousandSubscriptions) {
  Tree tree;
  std::vector<std::string> filters;
  // 50,000 devices with one exact and one wildcard subscription each.
  for (int device = 0; device < 50'000; ++device) {
    const auto id = std::to_string(352093080000000LL + device);
    filters.push_back("geraete/" + id + "/pos");
    filters.push_back("geraete/" + id + "/#");
  }
  filters.push_back("geraete/+/pos");
  filters.push_back("#");
  filters.push_back("$share/auswertung/geraete/+/pos");
  for (std::size_t i = 0; i < filters.size(); ++i) tree.insert(filters[i]).first.insert("client-" + std::to_string(i));
  ASSERT_EQ(tree.size(), filters.size());

  const auto device = std::to_string(352093080000000LL + 4711);
  EXPECT_EQ(matchedFilters(tree, "geraete/" + device + "/pos"),
            (std::set<std::string>{"geraete/" + device + "/pos", "geraete/" + device + "/#", "geraete/+/pos", "#",
                                   "$share/auswertung/geraete/+/pos"}));
  EXPECT_EQ(matchedFilters(tree, "geraete/" + device + "/io/1"),
            (std::set<std::string>{"geraete/" + device + "/#", "#"}));
  EXPECT_EQ(matchedFilters(tree, "geraete/unbekannt/pos"),
            (std::set<std::string>{"geraete/+/pos", "#", "$share/auswertung/geraete/+/pos"}));
  EXPECT_TRUE(matchedFilters(tree, "$SYS/broker/uptime").empty());

  // The tree agrees with a plain scan of all filters, for a sample of topics.
  std::mt19937 random(7);
  for (int i = 0; i < 20; ++i) {
    const auto id = std::to_string(352093080000000LL + random() % 60'000);
    const std::string topic = "geraete/" + id + (i % 2 ? "/pos" : "/status");
    EXPECT_EQ(matchedFilters(tree, topic), expectedFilters(filters, topic)) << topic;
  }

  // Unsubscribe every device's wildcard.
  for (int device = 0; device < 50'000; ++device)
    ASSERT_TRUE(tree.erase("geraete/" + std::to_string(352093080000000LL + device) + "/#"));
  EXPECT_EQ(tree.size(), 50'003u);
  EXPECT_EQ(matchedFilters(tree, "geraete/" + device + "/io/1"), (std::set<std::string>{"#"}));
}

TEST(TopicTree, SurvivesFiltersAndTopicsOfThousandsOfLevels) {
  // 30,000 levels: recursion along the levels would exhaust a thread's stack.
  std::string deepFilter = "+";
  std::string deepTopic = "a";
  for (int i = 1; i < 30'000; ++i) {
    deepFilter += "/+";
    deepTopic += "/a";
  }
  Tree tree;
  tree.insert(deepFilter);
  tree.insert(deepTopic);
  tree.insert(deepTopic + "/#");
  EXPECT_EQ(matchedFilters(tree, deepTopic), (std::set<std::string>{deepFilter, deepTopic, deepTopic + "/#"}));
  EXPECT_TRUE(tree.erase(deepTopic));
  // The destructor dismantles the rest.
}

}  // namespace
}  // namespace mqtt
