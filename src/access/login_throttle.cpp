/*
 * Keeps a small ring of failure times for each address and judges an address by how many still lie
 * in the window. Expiry happens lazily, when an address is asked about, fails again, or room is
 * needed, so no timer runs. One mutex covers the map, and the private helpers expect it to be
 * held.
 */
#include "access/login_throttle.hpp"

#include <algorithm>

namespace rovelog::access {

void LoginThrottle::dropExpired(Failures& f, Clock::time_point now) {
  // Relies on times being recorded in ascending order; a failure exactly ten minutes old no longer
  // counts.
  while (f.count > 0 && now - f.times[f.oldest] >= kWindow) {
    f.oldest = (f.oldest + 1) % kMaxFailures;
    --f.count;
  }
}

bool LoginThrottle::allows(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = byAddress_.find(std::string(address));
  if (it == byAddress_.end()) return true;
  dropExpired(it->second, now);
  if (it->second.count == 0) {
    byAddress_.erase(it);
    return true;
  }
  return it->second.count < kMaxFailures;
}

bool LoginThrottle::recordFailure(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = byAddress_.find(std::string(address));
  if (it == byAddress_.end()) {
    makeRoom(now);
    it = byAddress_.emplace(std::string(address), Failures{}).first;
  }
  Failures& f = it->second;
  dropExpired(f, now);
  // A locked address records nothing more: its lock ends with the failures
  // that caused it, not with later refused attempts.
  if (f.count == kMaxFailures) return false;
  // The next free slot of the ring: with oldest 3 and count 4, (3 + 4) % 5 writes slot 2.
  f.times[(f.oldest + f.count) % kMaxFailures] = now;
  ++f.count;
  f.last = now;
  return f.count == kMaxFailures;
}

void LoginThrottle::makeRoom(Clock::time_point now) {
  if (byAddress_.size() < kMaxAddresses) return;
  for (auto it = byAddress_.begin(); it != byAddress_.end();) {
    dropExpired(it->second, now);
    it = it->second.count == 0 ? byAddress_.erase(it) : std::next(it);
  }
  // Scanning for a victim is needed only when expiry freed nothing.
  if (byAddress_.size() < kMaxAddresses) return;
  const auto oldest = std::min_element(byAddress_.begin(), byAddress_.end(),
                                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  byAddress_.erase(oldest);
}

std::size_t LoginThrottle::trackedAddresses() const {
  std::lock_guard lock(mutex_);
  return byAddress_.size();
}

}  // namespace rovelog::access
