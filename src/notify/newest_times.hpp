#pragma once

// The newest device time published per device, so that a buffered record
// that a tracker sends late does not replace the retained position of a
// newer one. Kept for at most `maxDevices` devices: the one offered least
// recently gives way, and its next record counts as new (it is then
// published whatever its time). Not thread-safe: the caller locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace rovelog::notify {

class NewestTimes {
 public:
  explicit NewestTimes(std::size_t maxDevices);

  // Whether a record of `imei` at device time `ts` (Unix milliseconds) is to
  // be published: when none newer has been (an equal time is: the same
  // record sent again). When it is, `ts` becomes the device's newest.
  bool offer(std::string_view imei, std::int64_t ts);

  // The device's newest published time; nullopt where none is kept.
  std::optional<std::int64_t> newest(std::string_view imei) const;

  std::size_t size() const { return byIMEI_.size(); }

 private:
  using Order = std::list<std::pair<std::string, std::int64_t>>;  // most recently offered first
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::size_t maxDevices_;
  Order order_;
  std::unordered_map<std::string, Order::iterator, TextHash, std::equal_to<>> byIMEI_;
};

}  // namespace rovelog::notify
