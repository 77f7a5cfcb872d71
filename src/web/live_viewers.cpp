/*
 * Limits how many live streams are open at once and counts the refused and stalled ones. The
 * counters sit in one block shared by the limiter and its slots, so a slot can still give its
 * place back after the limiter is gone. take() raises the open count and hands out a Slot, whose
 * end lowers it again.
 */
#include "web/live_viewers.hpp"

#include <atomic>

namespace rovelog {

struct LiveViewers::State {
  explicit State(std::int64_t limit) : limit(limit) {}
  const std::int64_t limit;
  std::atomic<std::int64_t> open{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> stalled{0};
};

LiveViewers::Slot::Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}

LiveViewers::Slot::~Slot() {
  // A moved-from slot holds no state, so a place is given back once, by its last holder.
  if (state_) state_->open.fetch_sub(1, std::memory_order_relaxed);
}

LiveViewers::Slot& LiveViewers::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (state_) state_->open.fetch_sub(1, std::memory_order_relaxed);
    state_ = std::move(other.state_);
  }
  return *this;
}

LiveViewers::LiveViewers(std::int64_t limit) : state_(std::make_shared<State>(limit)) {}

std::optional<LiveViewers::Slot> LiveViewers::take() {
  // A place is taken by the increment that finds one free: two streams
  // arriving together can never both get the last one.
  std::int64_t open = state_->open.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `open`, so the limit is tested again: with limit 2, a thread that
    // read 1 and lost the race sees 2 and is refused.
    if (open >= state_->limit) {
      base::countOne(state_->refused);
      return std::nullopt;
    }
  } while (!state_->open.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  // The constructor counts nothing; the increment above has already taken the place.
  return Slot(state_);
}

void LiveViewers::countStalled() { base::countOne(state_->stalled); }

std::int64_t LiveViewers::limit() const { return state_->limit; }

std::int64_t LiveViewers::open() const { return state_->open.load(std::memory_order_relaxed); }

std::uint64_t LiveViewers::refused() const { return base::counted(state_->refused); }

void LiveViewers::writeMetrics(base::MetricsText& out) const {
  using Type = base::MetricsText::Type;
  out.family("live_viewers_refused_total", Type::Counter,
             "Live-Verbindungen, die wegen web.liveViewers mit 503 abgewiesen wurden");
  out.sample({}, refused());
  out.family("live_viewers_stalled_total", Type::Counter,
             "Live-Verbindungen, die getrennt wurden, weil der Empfänger nichts mehr annahm");
  out.sample({}, base::counted(state_->stalled));
}

}  // namespace rovelog
