#pragma once

// The topic aliases the broker uses towards one MQTT 5 client: which topic
// each alias stands for on the client's side, with the least recently used
// alias taken over for a new topic once every alias is in use.
//
// Choosing and recording are separate steps, so that a mapping counts only
// once the PUBLISH that announces it has gone to the wire: a packet that is
// dropped after it was encoded leaves the client's view, and so this table,
// as it was.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mqtt {

// Aliases one connection uses at most, whatever larger Topic Alias Maximum its
// client allows: the broker may use fewer, and this bounds the memory of a
// connection that receives many topics.
inline constexpr std::uint16_t kMaxOutboundTopicAliases = 256;

class OutboundTopicAliases {
 public:
  // Uses the aliases 1..`limit`; `limit` is at least 1.
  explicit OutboundTopicAliases(std::uint16_t limit);

  OutboundTopicAliases(const OutboundTopicAliases&) = delete;
  OutboundTopicAliases& operator=(const OutboundTopicAliases&) = delete;

  struct Choice {
    std::uint16_t alias = 0;
    // The client maps `alias` to the topic already: the PUBLISH carries the
    // alias and an empty topic name. Otherwise it carries both, which maps
    // (or re-maps) the alias on the client's side.
    bool mapped = false;
  };

  // The alias for a PUBLISH of `topic`: its own if it has one, else the next
  // unused alias, else the least recently used one. Changes nothing.
  Choice choose(std::string_view topic) const;

  // Records that a PUBLISH of `topic` carrying `choice`, as choose() gave it
  // with nothing recorded in between, was sent.
  void record(std::string_view topic, Choice choice);

  std::size_t size() const { return entries_.size(); }
  std::uint16_t limit() const { return limit_; }

 private:
  struct TopicHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view topic) const { return std::hash<std::string_view>{}(topic); }
  };
  using Index = std::unordered_map<std::string, std::uint16_t, TopicHash, std::equal_to<>>;

  // One per alias in use, at [alias - 1]; linked from the most recently used
  // (head_) to the least (tail_) by alias, 0 ending the chain.
  struct Entry {
    const std::string* topic;  // the key in index_, stable while it is there
    std::uint16_t newer = 0;
    std::uint16_t older = 0;
  };

  Entry& entry(std::uint16_t alias) { return entries_[alias - 1]; }
  void unlink(std::uint16_t alias);
  void pushFront(std::uint16_t alias);

  std::uint16_t limit_;
  std::vector<Entry> entries_;
  Index index_;
  std::uint16_t head_ = 0;
  std::uint16_t tail_ = 0;
};

}  // namespace mqtt
