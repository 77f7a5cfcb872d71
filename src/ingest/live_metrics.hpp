#pragma once

// The live feed's numbers on /metrics.

#include "base/metrics_text.hpp"

namespace rovelog {

namespace live {
class Feed;
}

// Appends the families "live_viewers" (subscriptions open now),
// "live_events_total" (records published), "live_viewers_overrun_total"
// (viewers that fell too far behind) and "live_events_too_long_total"
// (records whose event was too long to publish).
void writeLiveMetrics(base::MetricsText& out, const live::Feed& feed);

}  // namespace rovelog
