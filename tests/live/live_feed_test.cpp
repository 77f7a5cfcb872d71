/*
 * Exercises the live feed that turns published records into server-sent event text and hands it to
 * subscriptions. A test publishes into a Feed, then pulls from each Subscription and reads the ids
 * back out of the text; the result of the pull tells data, empty, closed and overrun apart.
 * Waiting is done through notify, which fires once and has to be set again after each wake. The
 * tests also cover the bounds: slow viewers, overlong events, rare name reads, and a reader on
 * another thread.
 */
#include "live/live_feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace rovelog::live {
namespace {

// The timestamp follows the id, so single-digit ids give events of equal length, which the test
// that pulls in pieces relies on.
RecordSnapshot record(std::int64_t id, std::string imei = "350000000000001") {
  RecordSnapshot r;
  r.id = id;
  r.imei = std::move(imei);
  r.ts = 1765900000000 + id;
  r.lat = 48.1;
  r.lon = 11.5;
  r.speed = 10;
  return r;
}

// The record ids of the events in `text`, in order.
std::vector<std::int64_t> idsIn(const std::string& text) {
  std::vector<std::int64_t> out;
  // With multiline, ^ and $ match at each line, so only the event's own id line counts and not the
  // "id" inside the JSON data.
  static const std::regex id("^id: (\\d+)$", std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoll((*it)[1]));
  return out;
}

// Makes a single pull with room for 1 MiB, so it drains the subscription only while less than that
// is waiting. The expected result is checked here, and a mismatch does not end the test.
std::string pullAll(Subscription& sub, Subscription::Pull expect = Subscription::Pull::Data) {
  std::string out;
  EXPECT_EQ(sub.pull(out, 1 << 20), expect);
  return out;
}

TEST(Feed, EventTextCarriesIdNameAndJSON) {
  const std::string text = recordEventText(record(12), "Kran 3");
  EXPECT_TRUE(text.starts_with("id: 12\nevent: record\ndata: {\"id\":12,"));
  EXPECT_NE(text.find("\"name\":\"Kran 3\""), std::string::npos);
  EXPECT_NE(text.find("\"state\":\"fährt\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n\n"));
  // The first line break after "data: " must be the first of the two that close the event. A raw
  // one inside the JSON would end the data field early.
  EXPECT_EQ(text.find('\n', text.find("data: ")), text.size() - 2) << "the data is one line";
}

TEST(Feed, SubscriptionsStartAtTheNewestAndKeepOrder) {
  Feed feed;
  // Published before anyone subscribes, so no subscription may see it, yet it counts in
  // eventsPublished at the end.
  feed.publish(record(1));
  auto all = feed.subscribe();
  auto one = feed.subscribe("350000000000002");
  std::string none;
  EXPECT_EQ(all->pull(none, 1 << 20), Subscription::Pull::Empty);
  // Odd ids go to the device ending in 2, so its subscription gets 3 and 5 while the unfiltered
  // one gets 2 to 6.
  for (std::int64_t id = 2; id <= 6; ++id) feed.publish(record(id, id % 2 ? "350000000000002" : "350000000000001"));
  EXPECT_EQ(idsIn(pullAll(*all)), (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(idsIn(pullAll(*one)), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(all->pull(none, 1 << 20), Subscription::Pull::Empty);
  EXPECT_EQ(feed.subscribers(), 2u);
  // Letting go of the handle is what unsubscribes; there is no separate call.
  one.reset();
  EXPECT_EQ(feed.subscribers(), 1u);
  EXPECT_EQ(feed.eventsPublished(), 6u);
}

TEST(Feed, SkipsRecordsAlreadySentAndPullsInPieces) {
  Feed feed;
  auto sub = feed.subscribe();
  sub->skip({2, 4});
  for (std::int64_t id = 1; id <= 6; ++id) feed.publish(record(id));
  // Room for exactly two events. Id 2 is skipped and takes none of it, so the first pull yields 1
  // and 3; the next passes over 4 and yields 5.
  const std::size_t one = recordEventText(record(1), "").size();
  std::string out;
  ASSERT_EQ(sub->pull(out, one * 2), Subscription::Pull::Data);
  EXPECT_EQ(idsIn(out), (std::vector<std::int64_t>{1, 3}));
  out.clear();
  ASSERT_EQ(sub->pull(out, 1), Subscription::Pull::Data) << "at least one event, however small the piece";
  EXPECT_EQ(idsIn(out), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(idsIn(pullAll(*sub)), (std::vector<std::int64_t>{6}));
}

TEST(Feed, WakesOnPublishAtOnceWhenDataWaitsAndOnClose) {
  Feed feed;
  auto sub = feed.subscribe();
  int wakes = 0;
  sub->notify([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  feed.publish(record(1));
  feed.publish(record(2));
  EXPECT_EQ(wakes, 1) << "one wake per notify";
  // Events 1 and 2 are still unpulled, so the callback runs inside notify itself. Otherwise a
  // publish that came just before notify would leave the reader asleep.
  sub->notify([&] { ++wakes; });
  EXPECT_EQ(wakes, 2) << "data waiting: woken at once";
  // Emptied first, so that the next callback stays pending and it is close() that fires it.
  pullAll(*sub);
  sub->notify([&] { ++wakes; });
  feed.close();
  EXPECT_EQ(wakes, 3);
  pullAll(*sub, Subscription::Pull::Closed);
  auto late = feed.subscribe();
  pullAll(*late, Subscription::Pull::Closed);
  // After close a publish is ignored and not counted, so the total stays at 2.
  feed.publish(record(3));
  EXPECT_EQ(feed.eventsPublished(), 2u);
}

TEST(Feed, AViewerThatStopsReadingIsOverrunNotTheFeed) {
  FeedBounds bounds;
  // Small enough for 500 events to overflow both bounds many times over, while the viewer that
  // pulls after each publish never has more than one event waiting.
  bounds.viewerBacklogBytes = 4096;
  bounds.historyBytes = 8192;
  Feed feed({}, bounds);
  auto stalled = feed.subscribe();
  auto reading = feed.subscribe();
  int kicks = 0;
  stalled->onOverrun([&] { ++kicks; });
  std::string out;
  std::vector<std::int64_t> seen;
  for (std::int64_t id = 1; id <= 500; ++id) {
    feed.publish(record(id));
    out.clear();
    ASSERT_EQ(reading->pull(out, 1 << 20), Subscription::Pull::Data);
    for (auto i : idsIn(out)) seen.push_back(i);
  }
  EXPECT_EQ(kicks, 1) << "kicked once, while it was not pulling";
  EXPECT_EQ(feed.viewersOverrun(), 1u);
  pullAll(*stalled, Subscription::Pull::Overrun);
  // Overrun is final for a subscription: a second pull reports it again and the counter does not
  // move.
  pullAll(*stalled, Subscription::Pull::Overrun);
  EXPECT_EQ(feed.viewersOverrun(), 1u) << "counted once";
  ASSERT_EQ(seen.size(), 500u);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
}

TEST(Feed, NamesAreReadOnceInAWhileNotAtEveryRecord) {
  // Runs once with a working name source and once with a failing one. In both, the second device
  // has no name and must come out as null.
  for (const bool fail : {false, true}) {
    int reads = 0;
    Feed feed([&]() -> base::Result<std::map<std::string, std::string>> {
      ++reads;
      if (fail) return base::fail("database is locked");
      return std::map<std::string, std::string>{{"350000000000001", "Transporter B-RL 123"}};
    });
    auto sub = feed.subscribe();
    feed.publish(record(1));
    feed.publish(record(2, "350000000000002"));
    const std::string out = pullAll(*sub);
    EXPECT_EQ(reads, 1) << "a failed read is not repeated at the next record either";
    EXPECT_EQ(idsIn(out), (std::vector<std::int64_t>{1, 2})) << "events go out with or without names";
    EXPECT_EQ(out.find("\"name\":\"Transporter B-RL 123\"") != std::string::npos, !fail);
    EXPECT_NE(out.find("\"name\":null"), std::string::npos);
  }
}

TEST(Feed, AnOverlongEventIsLeftOut) {
  Feed feed;
  auto sub = feed.subscribe();
  // The device number alone already fills the limit, so the finished event is sure to exceed it.
  // The record after it must still get through.
  feed.publish(record(1, std::string(kMaxEventBytes, '7')));
  feed.publish(record(2));
  EXPECT_EQ(idsIn(pullAll(*sub)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(feed.eventsTooLong(), 1u);
}

// A reader on its own thread, woken by the publisher, sees every event once
// and in order while the publisher never waits for it.
TEST(Feed, ConcurrentReaderSeesEveryEventInOrder) {
  constexpr std::int64_t kEvents = 20000;
  FeedBounds bounds;
  bounds.viewerBacklogBytes = 64 << 20;  // this reader is not to be overrun
  bounds.historyBytes = 64 << 20;
  Feed feed({}, bounds);
  auto sub = feed.subscribe();
  std::vector<std::int64_t> seen;
  // The publishing thread polls this while the reader runs. The vector has no lock, so it is read
  // only after join().
  std::atomic<std::int64_t> last{0};
  std::thread reader([&] {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    std::string out;
    for (;;) {
      out.clear();
      const auto got = sub->pull(out, 16 * 1024);
      for (auto id : idsIn(out)) seen.push_back(id);
      if (!seen.empty()) last.store(seen.back());
      if (got == Subscription::Pull::Closed) return;
      if (got == Subscription::Pull::Data) continue;
      {
        // Cleared before notify, since the callback may run at once and a later reset would wipe
        // out that wake. The lock must be released by then too: the callback takes the same mutex,
        // possibly on this very thread.
        std::lock_guard lock(m);
        woken = false;
      }
      sub->notify([&] {
        std::lock_guard lock(m);
        woken = true;
        cv.notify_one();
      });
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return woken; });
    }
  });
  for (std::int64_t id = 1; id <= kEvents; ++id) feed.publish(record(id, id % 3 ? "350000000000001" : "350000000000002"));
  // A lost wake then ends as a failed size check instead of a hang, because close() wakes the
  // reader and lets it return.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (last.load() != kEvents && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  feed.close();
  reader.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
}

// A ready text goes out among the records in the order published, to the
// subscriptions of its device and to those of all; skipped record ids do
// not pass it over; one too long, or on a closed feed, is not published.
TEST(Feed, ReadyTextsGoOutAmongTheRecords) {
  Feed feed([] { return base::Result<std::map<std::string, std::string>>(
                     std::map<std::string, std::string>{{"350000000000001", "Kran 3"}}); });
  EXPECT_EQ(feed.deviceName("350000000000001"), "Kran 3");
  EXPECT_EQ(feed.deviceName("350000000000002"), "");
  auto all = feed.subscribe();
  auto mine = feed.subscribe("350000000000001");
  auto other = feed.subscribe("350000000000002");
  mine->skip({1, 2});
  const std::string text = "event: event\ndata: {\"type\":\"ignition_on\"}\n\n";
  feed.publish(record(1));
  EXPECT_TRUE(feed.publishText("350000000000001", text));
  feed.publish(record(2));
  feed.publish(record(3));
  const std::string got = pullAll(*all);
  EXPECT_EQ(idsIn(got), (std::vector<std::int64_t>{1, 2, 3}));
  // The text has no id line, so its place is checked by position: after the event of record 1 and
  // before that of record 2.
  const auto at = got.find(text);
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(got.find("id: 1\n"), at);
  EXPECT_GT(got.find("id: 2\n"), at);
  // Records 1 and 2 were skipped, the text is not.
  const std::string own = pullAll(*mine);
  EXPECT_TRUE(own.starts_with(text)) << own;
  EXPECT_EQ(idsIn(own), (std::vector<std::int64_t>{3}));
  std::string none;
  EXPECT_EQ(other->pull(none, 1 << 20), Subscription::Pull::Empty);
  EXPECT_EQ(feed.eventsPublished(), 3u) << "the count is of records";

  // One byte over the limit is refused, and the pull after it shows that nothing was queued.
  EXPECT_FALSE(feed.publishText("350000000000001", std::string(kMaxEventBytes + 1, 'x')));
  EXPECT_EQ(all->pull(none, 1 << 20), Subscription::Pull::Empty);
  feed.close();
  EXPECT_FALSE(feed.publishText("350000000000001", text));
}

}  // namespace
}  // namespace rovelog::live
