#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace rovelog::testing {

// Sets TZ for the life of the object; the previous value comes back after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Central European time with its summer time, as a POSIX rule (no time zone
// database needed): UTC+1, UTC+2 from the last Sunday of March to the last
// Sunday of October.
inline constexpr const char* kCentralEuropeanTime = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace rovelog::testing
