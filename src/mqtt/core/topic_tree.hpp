#pragma once

// Subscriptions arranged by topic level, so that finding the filters that
// match a topic costs in proportion to the topic's depth and the wildcard
// branches on its way, never to the number of subscriptions.
//
// The tree maps each topic filter, as the client sent it, to an entry of the
// caller's type T (for example the sessions subscribed to it with their
// options). A shared subscription "$share/<group>/<filter>" is its own entry,
// filed where <filter> is, so that it matches as <filter> does.
//
// Entries stay where they are: a reference to one remains valid until that
// entry is erased, whatever else is inserted or erased, so T need not be
// movable (it may hold a mutex or an atomic round-robin counter).
//
// Thread safety: like a standard container. Any number of threads may call
// the const members (find, forEachMatch, size) at the same time; insert and
// erase need exclusive access. Guard the tree with a std::shared_mutex: shared
// for matching, exclusive for changes. forEachMatch calls its visitor with the
// caller's lock held, so the visitor must not change the tree.
//
// Nothing here recurses along a filter's levels, so filters and topics with
// tens of thousands of levels cannot exhaust the stack.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mqtt {

namespace topic_tree_detail {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The part of a filter that decides what it matches: "<filter>" of a
// "$share/<group>/<filter>", otherwise the whole filter.
std::string_view matchingPart(std::string_view filter);

// The level of `text` that starts at `pos`, and where the next one starts
// (npos after the last level).
std::pair<std::string_view, std::size_t> levelAt(std::string_view text, std::size_t pos);

}  // namespace topic_tree_detail

template <class T>
class TopicTree {
 public:
  TopicTree() = default;
  TopicTree(const TopicTree&) = delete;
  TopicTree& operator=(const TopicTree&) = delete;
  ~TopicTree() { clear(); }

  // The entry of `filter` (a valid topic filter), default-constructed if
  // there was none; the flag tells whether it was created.
  std::pair<T&, bool> insert(std::string_view filter) {
    Node* node = &root_;
    walkLevels(topic_tree_detail::matchingPart(filter), [&node](std::string_view level) {
      auto& child = node->childFor(level);
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    });
    auto [it, created] = node->entries.try_emplace(std::string(filter));
    if (created) ++size_;
    return {it->second, created};
  }

  T* find(std::string_view filter) {
    Node* node = nodeOf(filter);
    if (!node) return nullptr;
    const auto it = node->entries.find(filter);
    return it == node->entries.end() ? nullptr : &it->second;
  }
  const T* find(std::string_view filter) const { return const_cast<TopicTree*>(this)->find(filter); }

  // Removes the entry of `filter` and the branches left empty; false when
  // there was none.
  bool erase(std::string_view filter) {
    std::vector<Node*> path{&root_};
    bool complete = true;
    walkLevels(topic_tree_detail::matchingPart(filter), [&](std::string_view level) {
      if (!complete) return;
      Node* child = path.back()->findChild(level);
      if (!child) {
        complete = false;
        return;
      }
      path.push_back(child);
    });
    if (!complete) return false;
    const auto it = path.back()->entries.find(filter);
    if (it == path.back()->entries.end()) return false;
    path.back()->entries.erase(it);
    --size_;
    prune(path, topic_tree_detail::matchingPart(filter));
    return true;
  }

  // Calls visit(filter, entry) for every entry whose filter matches `topic` (a
  // valid topic name). Wildcards at the first level do not match topics that
  // begin with "$" [MQTT-4.7.2-1]; "a/#" also matches "a" [MQTT-4.7.1-2].
  template <class Visitor>
  void forEachMatch(std::string_view topic, Visitor&& visit) const {
    const bool dollar = topic.starts_with('$');
    struct Step {
      const Node* node;
      std::size_t pos;  // where the topic's next level starts; npos when none is left
    };
    std::vector<Step> pending{{&root_, 0}};
    while (!pending.empty()) {
      const Step step = pending.back();
      pending.pop_back();
      const bool wildcardsAllowed = !(dollar && step.node == &root_);
      if (step.node->multiLevel && wildcardsAllowed) visitEntries(*step.node->multiLevel, visit);
      if (step.pos == std::string_view::npos) {
        visitEntries(*step.node, visit);
        continue;
      }
      const auto [level, next] = topic_tree_detail::levelAt(topic, step.pos);
      if (step.node->singleLevel && wildcardsAllowed) pending.push_back({step.node->singleLevel.get(), next});
      const auto child = step.node->children.find(level);
      if (child != step.node->children.end()) pending.push_back({child->second.get(), next});
    }
  }

  // The number of filters with an entry.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    // Dismantled without recursion: detach every child before its parent dies.
    std::vector<std::unique_ptr<Node>> doomed;
    root_.detachChildren(doomed);
    while (!doomed.empty()) {
      auto node = std::move(doomed.back());
      doomed.pop_back();
      node->detachChildren(doomed);
    }
    root_.entries.clear();
    size_ = 0;
  }

 private:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, topic_tree_detail::StringHash, std::equal_to<>> children;
    std::unique_ptr<Node> singleLevel;  // "+"
    std::unique_ptr<Node> multiLevel;   // "#"
    std::map<std::string, T, std::less<>> entries;  // by filter as sent

    std::unique_ptr<Node>& childFor(std::string_view level) {
      if (level == "+") return singleLevel;
      if (level == "#") return multiLevel;
      const auto it = children.find(level);
      if (it != children.end()) return it->second;
      return children.emplace(std::string(level), nullptr).first->second;
    }

    Node* findChild(std::string_view level) const {
      if (level == "+") return singleLevel.get();
      if (level == "#") return multiLevel.get();
      const auto it = children.find(level);
      return it == children.end() ? nullptr : it->second.get();
    }

    bool unused() const { return entries.empty() && children.empty() && !singleLevel && !multiLevel; }

    void detachChildren(std::vector<std::unique_ptr<Node>>& out) {
      for (auto& [level, child] : children)
        if (child) out.push_back(std::move(child));
      children.clear();
      if (singleLevel) out.push_back(std::move(singleLevel));
      if (multiLevel) out.push_back(std::move(multiLevel));
    }
  };

  template <class F>
  static void walkLevels(std::string_view filter, F&& onLevel) {
    for (std::size_t pos = 0; pos != std::string_view::npos;) {
      const auto [level, next] = topic_tree_detail::levelAt(filter, pos);
      onLevel(level);
      pos = next;
    }
  }

  Node* nodeOf(std::string_view filter) {
    Node* node = &root_;
    walkLevels(topic_tree_detail::matchingPart(filter), [&node](std::string_view level) {
      if (node) node = node->findChild(level);
    });
    return node;
  }

  template <class Visitor>
  static void visitEntries(const Node& node, Visitor& visit) {
    for (const auto& [filter, entry] : node.entries) visit(std::string_view(filter), entry);
  }

  // Removes the nodes at the end of `path` that hold nothing any more.
  void prune(std::vector<Node*>& path, std::string_view matching) {
    std::vector<std::string_view> levels;
    walkLevels(matching, [&levels](std::string_view level) { levels.push_back(level); });
    while (path.size() > 1 && path.back()->unused()) {
      path.pop_back();
      Node* parent = path.back();
      const auto level = levels[path.size() - 1];
      if (level == "+") {
        parent->singleLevel.reset();
      } else if (level == "#") {
        parent->multiLevel.reset();
      } else {
        parent->children.erase(parent->children.find(level));
      }
    }
  }

  Node root_;
  std::size_t size_ = 0;
};

}  // namespace mqtt
