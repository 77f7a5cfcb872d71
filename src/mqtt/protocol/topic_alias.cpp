#include "mqtt/protocol/topic_alias.hpp"

#include <algorithm>
#include <cassert>

namespace mqtt {

OutboundTopicAliases::OutboundTopicAliases(std::uint16_t limit) : limit_(std::max<std::uint16_t>(limit, 1)) {}

OutboundTopicAliases::Choice OutboundTopicAliases::choose(std::string_view topic) const {
  if (auto it = index_.find(topic); it != index_.end()) return {it->second, true};
  // Aliases are handed out from 1 upwards and never given back, so the next
  // unused one follows those in use. Alias 0 is never sent [MQTT-3.3.2-8].
  if (entries_.size() < limit_) return {static_cast<std::uint16_t>(entries_.size() + 1), false};
  return {tail_, false};
}

void OutboundTopicAliases::record(std::string_view topic, Choice choice) {
  if (choice.mapped) {
    unlink(choice.alias);
    pushFront(choice.alias);
    return;
  }
  if (choice.alias == entries_.size() + 1) {
    entries_.push_back(Entry{});
  } else {
    // Taking over the least recently used alias: its old topic is no longer
    // known by it.
    assert(choice.alias == tail_);
    unlink(choice.alias);
    index_.erase(*entry(choice.alias).topic);
  }
  [[maybe_unused]] auto [it, inserted] = index_.emplace(std::string(topic), choice.alias);
  assert(inserted);
  entry(choice.alias).topic = &it->first;
  pushFront(choice.alias);
}

void OutboundTopicAliases::unlink(std::uint16_t alias) {
  Entry& e = entry(alias);
  if (e.newer != 0) {
    entry(e.newer).older = e.older;
  } else {
    head_ = e.older;
  }
  if (e.older != 0) {
    entry(e.older).newer = e.newer;
  } else {
    tail_ = e.newer;
  }
  e.newer = e.older = 0;
}

void OutboundTopicAliases::pushFront(std::uint16_t alias) {
  Entry& e = entry(alias);
  e.newer = 0;
  e.older = head_;
  if (head_ != 0) entry(head_).newer = alias;
  head_ = alias;
  if (tail_ == 0) tail_ = alias;
}

}  // namespace mqtt
