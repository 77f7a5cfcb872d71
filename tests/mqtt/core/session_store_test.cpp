// Sessions and their takeover: a connecting client resumes its session or,
// with a clean start, ends it together with its subscriptions; the
// connection that held the client id is handed back to be closed. A session
// ends when its last connection leaves with no expiry, or when it expires.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core_parts.hpp"
#include "mqtt/core/session.hpp"
#include "mqtt/core/session_store.hpp"

namespace mqtt {
namespace {

using test::RecordingConnection;

// Each call makes a new object that belongs to no registry, so connections can be told apart by
// pointer.
std::shared_ptr<ClientLink> connection() { return std::make_shared<RecordingConnection>(nullptr, ProtocolVersion::V5); }

// The first three flags set the scene for a second open() under the same client id; the remaining
// fields say what it must return and leave behind.
struct OpenCase {
  const char* name;
  bool existing;
  bool existingOnline;
  bool cleanStart;
  bool present;
  bool oldEnded;
  std::size_t subscriptionsAfter;
  bool previousHandedBack;
};

// A resumed session keeps its one subscription, while a clean start leaves 0. Whether a connection
// is handed back depends only on the old session being online, not on the clean start.
const OpenCase kOpenCases[] = {
    {"first connect", false, false, false, false, false, 0, false},
    {"first connect with clean start", false, false, true, false, false, 0, false},
    {"resumed while offline", true, false, false, true, false, 1, false},
    {"resumed while online: taken over", true, true, false, true, false, 1, true},
    {"clean start while offline", true, false, true, false, true, 0, false},
    {"clean start while online: taken over", true, true, true, false, true, 0, true},
};

TEST(SessionStore, OpensResumesOrReplacesAndHandsBackThePreviousConnection) {
  for (const auto& c : kOpenCases) {
    SCOPED_TRACE(c.name);
    test::RouterParts parts;
    SessionStore sessions(SessionLimits{}, parts.subscriptions, std::chrono::system_clock::now());
    std::shared_ptr<Session> old;
    auto first = connection();
    if (c.existing) {
      old = sessions.open("tracker", true, first, nullptr).session;
      // The router writes to the same index the store was given, so the store can drop this
      // subscription when it ends the session.
      parts.router.subscribe(old, "t/#", Subscription{});
      // detach() is told which connection leaves. Afterwards the session is offline but still
      // stored, so it can be resumed.
      if (!c.existingOnline) old->detach(first.get());
    }

    auto second = connection();
    auto opened = sessions.open("tracker", c.cleanStart, second, nullptr);

    EXPECT_EQ(opened.present, c.present);
    // Resuming returns the very same object. Without an earlier session old is null, so the
    // comparison is false, as is present.
    EXPECT_EQ(opened.session == old, c.present);
    if (old) {
      EXPECT_EQ(old->discarded(), c.oldEnded);
    }
    EXPECT_EQ(parts.subscriptions.size(), c.subscriptionsAfter);
    EXPECT_EQ(opened.previous, c.previousHandedBack ? first : nullptr);
    EXPECT_TRUE(opened.session->online());
    // A replaced session gives up its place: one client id holds one session, whichever way it was
    // opened.
    EXPECT_EQ(sessions.size(), 1u);
  }
}

TEST(SessionStore, EndsOfflineAndExpiredSessionsWithTheirSubscriptions) {
  test::RouterParts parts;
  SessionStore sessions(SessionLimits{}, parts.subscriptions, std::chrono::system_clock::now());
  auto peer = connection();
  auto leaving = sessions.open("leaving", true, peer, nullptr).session;
  // Opened without a connection, this session and the next are offline from the start.
  auto expiring = sessions.open("expiring", true, nullptr, nullptr).session;
  auto kept = sessions.open("kept", true, nullptr, nullptr).session;
  // Only this session is told never to expire, which is what sets it apart from "expiring" below.
  kept->setExpiryInterval(Session::kNeverExpires);
  for (const auto& session : {leaving, expiring, kept}) parts.router.subscribe(session, "t/#", Subscription{});
  ASSERT_EQ(parts.subscriptions.size(), 3u);

  // A session with a connection is refused and left as it was, so the same call can succeed after
  // detach().
  EXPECT_FALSE(sessions.endIfOffline(leaving)) << "still connected";
  leaving->detach(peer.get());
  EXPECT_TRUE(sessions.endIfOffline(leaving));
  EXPECT_FALSE(sessions.endIfOffline(leaving)) << "already ended";
  EXPECT_TRUE(leaving->discarded());

  // The time is passed in, so the test looks an hour ahead instead of waiting. "leaving" has
  // already ended and must not be reported again.
  auto ended = sessions.endExpired(Session::Clock::now() + std::chrono::hours(1));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended.front(), expiring);
  EXPECT_TRUE(expiring->discarded());
  EXPECT_FALSE(kept->discarded());
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(parts.subscriptions.size(), 1u) << "only the kept session's subscription stays";

  // A subscription that arrives after its session was replaced does not stay.
  sessions.open("kept", true, nullptr, nullptr);
  // The test still holds the old session although the store has replaced it, just as a request
  // under way could.
  EXPECT_TRUE(kept->discarded());
  // The index held one subscription, lost it with the replaced session and must stay at 0. An
  // entry added now would belong to a session the store no longer knows and could not clean up.
  parts.router.subscribe(kept, "late/#", Subscription{});
  EXPECT_EQ(parts.subscriptions.size(), 0u);
}

}  // namespace
}  // namespace mqtt
