#pragma once

// The bound on the /live streams open at once (web.liveViewers) and what the
// metrics show of them.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/metrics_text.hpp"

namespace rovelog {

inline constexpr std::int64_t kDefaultLiveViewers = 256;

class LiveViewers {
  struct State;

 public:
  // One open stream's place; given back when the last copy goes.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<State> state);
    ~Slot();
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<State> state_;
  };

  explicit LiveViewers(std::int64_t limit = kDefaultLiveViewers);

  // A place for one more stream; none when all `limit` are taken (counted as
  // a refusal). Any thread.
  std::optional<Slot> take();
  // A stream ended because its client took nothing for a while.
  void countStalled();

  std::int64_t limit() const;
  std::int64_t open() const;
  std::uint64_t refused() const;

  // Appends the families "live_viewers_refused_total" and
  // "live_viewers_stalled_total" (the feed has those of the open streams and
  // of the ones that fell behind).
  void writeMetrics(base::MetricsText& out) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rovelog
