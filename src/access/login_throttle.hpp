#pragma once

// Failed logins counted per client address: after kMaxFailures failures
// within kWindow an address is refused until the oldest of them is kWindow
// old, before any password is checked, so a refused attempt costs no hash.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rovelog::access {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kMaxFailures = 5;
  static constexpr auto kWindow = std::chrono::minutes(10);
  // Addresses tracked at once: past this, the one whose last failure is
  // oldest is forgotten first.
  static constexpr std::size_t kMaxAddresses = 10000;

  // Whether an attempt from `address` may be checked at `now`.
  bool allows(std::string_view address, Clock::time_point now);

  // Counts a failed attempt; true when this failure locks the address (the
  // moment to log it, once per lock).
  bool recordFailure(std::string_view address, Clock::time_point now);

  // Addresses tracked at this moment (for tests and metrics).
  std::size_t trackedAddresses() const;

 private:
  struct Failures {
    // The times of the last failures, oldest first, as a ring of kMaxFailures.
    Clock::time_point times[kMaxFailures] = {};
    int count = 0;
    int oldest = 0;
    Clock::time_point last{};
  };

  // The failures of `f` that lie within the window ending at `now`.
  static void dropExpired(Failures& f, Clock::time_point now);
  void makeRoom(Clock::time_point now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Failures> byAddress_;
};

}  // namespace rovelog::access
