/*
 * Looks up a listener's counters under the lock, allocating them on first request.
 */
#include "mqtt/core/statistics.hpp"

namespace mqtt {

ListenerStats& ListenerStatsTable::of(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& slot = byID_[id];
  if (!slot) slot = std::make_unique<ListenerStats>();
  return *slot;
}

}  // namespace mqtt
