/*
 * Runs one housekeeping round in a fixed order: sessions end first, because publishDue() needs the
 * list of them, and message expiry comes last, so it no longer visits those sessions.
 */
#include "mqtt/core/session_expiry.hpp"

#include <cstddef>

namespace mqtt {

SessionExpiry::SessionExpiry(SessionStore& sessions, Wills& wills, RetainedStore& retained, BrokerStats& stats)
    : sessions_(sessions), wills_(wills), retained_(retained), stats_(stats) {}

void SessionExpiry::run() {
  auto ended = sessions_.endExpired(Session::Clock::now());
  const auto now = Message::Clock::now();
  wills_.publishDue(now, ended);
  discardExpiredMessages(now);
}

void SessionExpiry::discardExpiredMessages(Message::Clock::time_point now) {
  std::size_t dropped = 0;
  // Works on a snapshot, so the store stays unlocked during the scan.
  for (const auto& session : sessions_.all()) dropped += session->discardExpired(now);
  retained_.removeExpired(now);
  stats_.messagesDropped += dropped;
}

}  // namespace mqtt
