#pragma once

// Stored events on their way to the live stream: each one an SSE event
// "event" for the viewers of its device, without an "id:" line, so that a
// viewer's Last-Event-ID stays the id of the last record it has (events are
// not caught up after a reconnect; records are).
//
//   event: event
//   data: {"id":…,"imei":"…","name":"…","ts":…,"type":"ignition_on",
//          "label":"Zündung an","details":{…},"text":"…"}
//
// (the data on one line). `details` is the stored object, "{}" where the row
// does not hold one; `text` the details in words (events/event_text.hpp).

#include <span>
#include <string>
#include <string_view>

#include "live/live_feed.hpp"
#include "store/store.hpp"

namespace rovelog {

std::string liveEventText(const StoredEvent& event, std::string_view name);

// Hands the events to the feed, in their order; never waits for a viewer.
void publishEvents(live::Feed& feed, std::span<const StoredEvent> events);

}  // namespace rovelog
