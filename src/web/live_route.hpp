#pragma once

// GET /live: the records as they are stored, as a Server-Sent Events stream.
//
// Each record, once its transaction has committed, is one event `record`
// whose id is the record's id and whose data is the record as JSON (see
// live/live_event.hpp); `?imei=` keeps one device's. A viewer that comes
// back with Last-Event-ID (or `?lastEventId=`) first gets the records it
// missed, read from the database, then the new ones, with no gap and none
// twice; when it missed more than kLiveReplayRecords it gets one event
// `reload` instead, whose id is the newest record's. Without Last-Event-ID
// the stream begins with the next record stored.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/logger.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// The most records a returning viewer is sent from the database.
inline constexpr std::int64_t kLiveReplayRecords = 1000;
// How long a browser waits before it connects again (the stream's `retry`).
inline constexpr int kLiveRetryMs = 3000;
// How long a viewer refused for web.liveViewers is asked to wait.
inline constexpr int kLiveRefusedRetryAfterSeconds = 5;
// The longest `imei` the route takes (an IMEI has 15 digits).
inline constexpr std::size_t kLiveMaxIMEIDigits = 20;

// Answers /live with the feed of `settings`; 404 without one. Every stream
// begins with a comment, so that the client sees at once that it is open,
// and the reconnection delay. At most `settings.liveViewers` streams are open
// at once; past that the answer is 503 with Retry-After.
void handleLive(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                const WebSettings& settings);

}  // namespace rovelog
