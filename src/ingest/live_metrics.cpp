/*
 * Writes the live feed's current figures as metric families, each family() call followed by the
 * one unlabelled sample that belongs to it. The values are read from the feed at each call;
 * nothing is kept here but one help text.
 */
#include "ingest/live_metrics.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "live/live_feed.hpp"

namespace rovelog {

void writeLiveMetrics(base::MetricsText& out, const live::Feed& feed) {
  using Type = base::MetricsText::Type;
  out.family("live_viewers", Type::Gauge, "Offene Live-Verbindungen der Web-Betrachter (/live)");
  out.sample({}, static_cast<std::uint64_t>(feed.subscribers()));
  out.family("live_events_total", Type::Counter, "An die Live-Betrachter übergebene Datensätze");
  out.sample({}, feed.eventsPublished());
  out.family("live_viewers_overrun_total", Type::Counter,
             "Live-Betrachter, die zu weit zurücklagen und getrennt wurden");
  out.sample({}, feed.viewersOverrun());
  // Built on the first call and kept, since the limit in it is a constant of the feed.
  static const std::string tooLong =
      fmt::format("Datensätze, deren Live-Ereignis länger als {} Bytes war (nicht gesendet)", live::kMaxEventBytes);
  out.family("live_events_too_long_total", Type::Counter, tooLong);
  out.sample({}, feed.eventsTooLong());
}

}  // namespace rovelog
