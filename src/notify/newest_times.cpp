/*
 * Keeps the newest time of a bounded number of devices. order_ owns the pairs by recency of offer,
 * byIMEI_ finds their nodes; both hold the same devices.
 */
#include "notify/newest_times.hpp"

namespace rovelog::notify {

NewestTimes::NewestTimes(std::size_t maxDevices) : maxDevices_(maxDevices < 1 ? 1 : maxDevices) {}

bool NewestTimes::offer(std::string_view imei, std::int64_t ts) {
  if (const auto found = byIMEI_.find(imei); found != byIMEI_.end()) {
    // Even a refused offer counts as use; splice keeps the iterator in byIMEI_ valid.
    order_.splice(order_.begin(), order_, found->second);
    std::int64_t& newest = found->second->second;
    if (ts < newest) return false;
    newest = ts;
    return true;
  }
  order_.emplace_front(std::string(imei), ts);
  byIMEI_.emplace(order_.front().first, order_.begin());
  if (order_.size() > maxDevices_) {
    // Erased first, while the key still exists.
    byIMEI_.erase(order_.back().first);
    order_.pop_back();
  }
  return true;
}

std::optional<std::int64_t> NewestTimes::newest(std::string_view imei) const {
  const auto found = byIMEI_.find(imei);
  if (found == byIMEI_.end()) return std::nullopt;
  return found->second->second;
}

}  // namespace rovelog::notify
