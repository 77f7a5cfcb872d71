#pragma once

// What runs out with time, checked on each round of housekeeping: sessions
// whose expiry interval has passed (their delayed wills go out with them),
// delayed wills that are due, and messages past their expiry in the
// sessions' queues and the retained store.

#include "mqtt/core/retained.hpp"
#include "mqtt/core/session_store.hpp"
#include "mqtt/core/statistics.hpp"
#include "mqtt/core/wills.hpp"

namespace mqtt {

class SessionExpiry {
 public:
  SessionExpiry(SessionStore& sessions, Wills& wills, RetainedStore& retained, BrokerStats& stats);

  // Ends, publishes and discards what has run out by now.
  void run();

 private:
  // Discards expired messages from every session and the retained store;
  // those of the sessions count as dropped.
  void discardExpiredMessages(Message::Clock::time_point now);

  SessionStore& sessions_;
  Wills& wills_;
  RetainedStore& retained_;
  BrokerStats& stats_;
};

}  // namespace mqtt
