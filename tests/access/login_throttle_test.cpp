// The count of failed logins per address, on a clock of the test's own.
#include "access/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rovelog::access {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point kStart = Clock::time_point(100h);

TEST(LoginThrottle, TheFifthFailureWithinTheWindowLocksUntilTheFirstIsOld) {
  LoginThrottle throttle;
  const std::string a = "192.0.2.1";
  // Failures at 0, 1, 2, 3 and 4 minutes: the fifth locks, once.
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) {
    const auto at = kStart + i * 1min;
    EXPECT_TRUE(throttle.allows(a, at)) << i;
    EXPECT_EQ(throttle.recordFailure(a, at), i == LoginThrottle::kMaxFailures - 1) << i;
  }
  EXPECT_FALSE(throttle.allows(a, kStart + 4min));
  EXPECT_FALSE(throttle.recordFailure(a, kStart + 5min)) << "a locked address is not locked again";
  EXPECT_FALSE(throttle.allows(a, kStart + 10min - 1ms));
  // Ten minutes after the first failure four remain in the window: one more try.
  EXPECT_TRUE(throttle.allows(a, kStart + 10min));
  EXPECT_TRUE(throttle.recordFailure(a, kStart + 10min));
  EXPECT_FALSE(throttle.allows(a, kStart + 10min + 1s));
  EXPECT_TRUE(throttle.allows("192.0.2.2", kStart + 5min)) << "other addresses go on";
}

TEST(LoginThrottle, FailuresSpreadWiderThanTheWindowNeverLock) {
  LoginThrottle throttle;
  for (int i = 0; i < 50; ++i) {
    const auto at = kStart + i * 3min;
    ASSERT_TRUE(throttle.allows("192.0.2.1", at)) << i;
    EXPECT_FALSE(throttle.recordFailure("192.0.2.1", at)) << i;
  }
}

TEST(LoginThrottle, HoldsABoundedNumberOfAddresses) {
  LoginThrottle throttle;
  for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses + 500; ++i)
    throttle.recordFailure("addr-" + std::to_string(i), kStart + std::chrono::milliseconds(i));
  EXPECT_EQ(throttle.trackedAddresses(), LoginThrottle::kMaxAddresses);
  // Once their window has passed, addresses are forgotten to make room.
  throttle.recordFailure("late", kStart + 1h);
  EXPECT_EQ(throttle.trackedAddresses(), 1u);
}

}  // namespace
}  // namespace rovelog::access
