// /live through the route table on a real SQLite store and a real feed,
// without the network in between: what it refuses, the bound on viewers,
// and what a returning viewer gets from the database before the feed.
#include "web/live_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "live/live_feed.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"
#include "web/message_list_page.hpp"

namespace rovelog {
namespace {

constexpr const char* kCar = "356307042441013";
constexpr const char* kVan = "490154203237518";
constexpr std::int64_t kTS = 1765900000000;

struct Event {
  std::int64_t id = 0;
  std::string type;
  std::string data;
  bool operator==(const Event&) const = default;
};

// The events of a stream's text; comment lines and `retry` are left out.
std::vector<Event> eventsIn(std::string_view text) {
  std::vector<Event> out;
  while (!text.empty()) {
    const std::size_t end = text.find("\n\n");
    const std::string_view block = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    Event e;
    for (std::size_t at = 0; at < block.size();) {
      const std::size_t eol = std::min(block.find('\n', at), block.size());
      const std::string_view line = block.substr(at, eol - at);
      at = eol + 1;
      if (line.starts_with("id: ")) e.id = std::stoll(std::string(line.substr(4)));
      if (line.starts_with("event: ")) e.type = line.substr(7);
      if (line.starts_with("data: ")) e.data = line.substr(6);
    }
    if (!e.type.empty()) out.push_back(e);
  }
  return out;
}

std::vector<std::int64_t> idsOf(const std::vector<Event>& events) {
  std::vector<std::int64_t> ids;
  for (const Event& e : events) ids.push_back(e.id);
  return ids;
}

class LiveRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareWebTemplate();
    auto opened = OpenStore(dir_.file("live.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = *opened;
    settings_.live = feed_;
    settings_.liveViewers = viewers_;
  }

  HTTPResponse get(std::string_view target, std::string lastEventID = {}) {
    HTTPResponse res;
    HTTPRequest req = parseTarget("GET", target);
    if (!lastEventID.empty()) req.headers.emplace_back("Last-Event-ID", std::move(lastEventID));
    routeRequest(res, req, *store_, log_, settings_);
    return res;
  }

  static Record recordAt(std::int64_t n) {
    Record r;
    r.TS = kTS + n * 1000;
    r.Lat = 52.5 + static_cast<double>(n) / 1000;
    r.Lon = 13.4;
    r.Speed = static_cast<double>(n % 3) * 20;
    r.Angle = 90;
    r.IO["239"] = n % 2 ? "1" : "0";
    r.IO["66"] = "12800";
    r.IO["21"] = "4";
    return r;
  }

  // Stores record number `n` of `imei`; its id.
  std::int64_t save(std::int64_t n, const std::string& imei = kCar) {
    if (rawID_ == 0) rawID_ = store_->SaveRaw(imei + "/data", imei, "{}").value_or(0);
    const auto id = store_->SaveRecord(rawID_, imei, recordAt(n));
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(0);
  }

  // What the storage thread hands the feed once the record has committed.
  void publish(std::int64_t id, std::int64_t n, const std::string& imei = kCar) {
    feed_->publish(live::snapshotOf(id, imei, recordAt(n)));
  }

  // Everything the stream has now, pulled as the HTTP layer pulls; each
  // pull within its bound.
  static std::string drain(EventStream& events, EventStream::Pull* last = nullptr) {
    std::string all;
    for (;;) {
      std::string piece;
      const EventStream::Pull pulled = events.pull(piece, kEventStreamPullBytes);
      EXPECT_LE(piece.size(), kEventStreamPullBytes + live::kMaxEventBytes);
      all += piece;
      if (pulled != EventStream::Pull::Data) {
        if (last) *last = pulled;
        return all;
      }
    }
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::int64_t rawID_ = 0;
  std::shared_ptr<live::Feed> feed_ = std::make_shared<live::Feed>();
  std::shared_ptr<LiveViewers> viewers_ = std::make_shared<LiveViewers>(2);
  WebSettings settings_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(LiveRoute, RefusesBadValuesWithOneLine) {
  const std::string badIMEI = "ungültige IMEI: nur Ziffern erlaubt\n";
  const std::string badID = "ungültige Last-Event-ID: eine Datensatz-Nummer erwartet\n";
  struct Case {
    std::string target, lastEventID, body;
  };
  const std::vector<Case> cases = {
      {"/live?imei=", "", badIMEI},
      {"/live?imei=35630704244101x", "", badIMEI},
      {"/live?imei=%20356307042441013", "", badIMEI},
      {"/live?imei=-356307042441013", "", badIMEI},
      {"/live?imei=123456789012345678901", "", badIMEI},  // longer than any IMEI
      {"/live?imei=%3Cscript%3E", "", badIMEI},
      {"/live", "x", badID},
      {"/live", "-1", badID},
      {"/live", "+3", badID},
      {"/live", "1.5", badID},
      {"/live", "99999999999999999999", badID},
      {"/live?lastEventId=abc", "", badID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Last-Event-ID: " + c.lastEventID);
    const HTTPResponse res = get(c.target, c.lastEventID);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.events, nullptr);
  }
  EXPECT_EQ(viewers_->open(), 0);
  EXPECT_EQ(feed_->subscribers(), 0u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LiveRoute, WithoutAFeedThereIsNoLiveStream) {
  settings_.live = nullptr;
  const HTTPResponse res = get("/live");
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.events, nullptr);
}

TEST_F(LiveRoute, StreamOpensAtOnceAndCarriesTheRecordsStoredFromNowOn) {
  publish(save(1), 1);  // before the viewer came: not in its stream
  const HTTPResponse all = get("/live");
  const HTTPResponse van = get(std::string("/live?imei=") + kVan);
  ASSERT_EQ(all.status, 200u);
  ASSERT_NE(all.events, nullptr);
  EXPECT_EQ(all.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(all.get("Cache-Control"), "no-store");
  EXPECT_TRUE(all.body.empty());
  EXPECT_EQ(drain(*all.events), ": rovelog live\nretry: 3000\n\n");
  EXPECT_EQ(drain(*van.events), ": rovelog live\nretry: 3000\n\n");

  ASSERT_TRUE(store_->SetDeviceName(kVan, "Kühlwagen <Süd>"));
  const std::int64_t car = save(2);
  publish(car, 2);
  const std::int64_t vanID = save(3, kVan);
  publish(vanID, 3, kVan);
  const std::string text = drain(*all.events);
  EXPECT_EQ(idsOf(eventsIn(text)), (std::vector<std::int64_t>{car, vanID}));
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 2), live::recordEventText(live::snapshotOf(car, kCar, recordAt(2)), ""));
  EXPECT_EQ(idsOf(eventsIn(drain(*van.events))), (std::vector<std::int64_t>{vanID}));
}

TEST_F(LiveRoute, ViewersPastTheBoundGet503UntilOneLeaves) {
  HTTPResponse first = get("/live");
  const HTTPResponse second = get("/live?imei=356307042441013");
  ASSERT_NE(first.events, nullptr);
  ASSERT_NE(second.events, nullptr);
  EXPECT_EQ(viewers_->open(), 2);
  for (int i = 0; i < 2; ++i) {
    const HTTPResponse refused = get("/live", i == 0 ? "" : "0");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.get("Retry-After"), "5");
    EXPECT_EQ(refused.body, "Zu viele Live-Verbindungen, bitte in einigen Sekunden erneut versuchen\n");
    EXPECT_EQ(refused.events, nullptr);
  }
  EXPECT_EQ(viewers_->refused(), 2u);
  EXPECT_EQ(feed_->subscribers(), 2u) << "a refused viewer holds no subscription";
  first.events.reset();  // the HTTP layer lets go of a stream once it is over
  EXPECT_EQ(viewers_->open(), 1);
  EXPECT_EQ(get("/live").status, 200u);

  base::MetricsText metrics{"rovelog_"};
  viewers_->writeMetrics(metrics);
  EXPECT_NE(metrics.text().find("rovelog_live_viewers_refused_total 2\n"), std::string::npos) << metrics.text();
}

// Records 3 to 6 had committed when the viewer came back but had not yet
// reached the feed: the database sends them, the feed passes them over, and
// the stream goes on with the next record.
TEST_F(LiveRoute, ReturningViewerGetsTheMissedRecordsThenTheNewOnesWithNoGapAndNoneTwice) {
  struct Case {
    std::string target;
    std::int64_t lastEventID;  // the number of a record; 0 before the first; -1 for none in the header
    std::vector<std::int64_t> replayed;  // record numbers
  };
  const std::vector<Case> cases = {
      {"/live", 2, {3, 4, 5, 6}},
      {"/live?lastEventId=2", -1, {3, 4, 5, 6}},
      {"/live?lastEventId=2", 4, {5, 6}},  // the header first
      {std::string("/live?imei=") + kVan, 1, {3, 6}},
      {"/live", 6, {}},
      {"/live", 0, {1, 2, 3, 4, 5, 6}},
  };
  const auto imeiOf = [](std::int64_t n) { return n % 3 == 0 ? kVan : kCar; };
  const std::string vanName = "Kühlwagen \"Süd\"";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Last-Event-ID of record " + std::to_string(c.lastEventID));
    // Six records on a database of their own; the first two reached the feed.
    auto opened = OpenStore(dir_.file("replay" + std::to_string(++round) + ".db"));
    ASSERT_TRUE(opened.has_value());
    store_ = *opened;
    rawID_ = 0;
    ASSERT_TRUE(store_->SetDeviceName(kVan, vanName));
    std::vector<std::int64_t> ids = {0};  // by record number
    for (std::int64_t n = 1; n <= 6; ++n) ids.push_back(save(n, imeiOf(n)));
    for (std::int64_t n = 1; n <= 2; ++n) publish(ids[n], n, imeiOf(n));

    const HTTPResponse res = get(c.target, c.lastEventID < 0 ? "" : std::to_string(ids[c.lastEventID]));
    ASSERT_EQ(res.status, 200u) << res.body;
    std::string expected;
    for (const std::int64_t n : c.replayed)
      expected += live::recordEventText(live::snapshotOf(ids[n], imeiOf(n), recordAt(n)),
                                        imeiOf(n) == std::string(kVan) ? vanName : "");
    EXPECT_EQ(drain(*res.events), ": rovelog live\nretry: 3000\n\n" + expected);

    // Those of records 3 to 6 that the viewer had not seen reach the feed
    // late, then a new one is stored: only that one follows.
    const bool vanOnly = c.target.find("imei=") != std::string::npos;
    for (std::int64_t n = std::max<std::int64_t>(3, c.lastEventID + 1); n <= 6; ++n) publish(ids[n], n, imeiOf(n));
    const std::int64_t next = save(7, vanOnly ? kVan : kCar);
    publish(next, 7, vanOnly ? kVan : kCar);
    const std::vector<std::int64_t> expectedLive = {next};
    EXPECT_EQ(idsOf(eventsIn(drain(*res.events))), expectedLive);
  }
}

TEST_F(LiveRoute, MoreMissedThanTheReplayTakesIsOneReloadThenOnlyNewerRecords) {
  std::vector<std::int64_t> ids;
  for (std::int64_t n = 1; n <= kLiveReplayRecords + 1; ++n) ids.push_back(save(n));

  // Exactly as many as the replay takes: all of them, each pull within its bound.
  const HTTPResponse full = get("/live", std::to_string(ids[0]));
  ASSERT_EQ(full.status, 200u) << full.body;
  const auto replayed = eventsIn(drain(*full.events));
  ASSERT_EQ(replayed.size(), static_cast<std::size_t>(kLiveReplayRecords));
  EXPECT_EQ(replayed.front().id, ids[1]);
  EXPECT_EQ(replayed.back().id, ids.back());

  // One more: the reload, whose id is the newest record's.
  const HTTPResponse reload = get("/live", "0");
  ASSERT_EQ(reload.status, 200u) << reload.body;
  EXPECT_EQ(drain(*reload.events), ": rovelog live\nretry: 3000\n\nid: " + std::to_string(ids.back()) +
                                       "\nevent: reload\ndata: {}\n\n");
  // Records the reload already covers reach the feed late and are passed over.
  publish(ids[ids.size() - 2], static_cast<std::int64_t>(ids.size()) - 1);
  publish(ids.back(), static_cast<std::int64_t>(ids.size()));
  const std::int64_t next = save(5000);
  publish(next, 5000);
  EXPECT_EQ(idsOf(eventsIn(drain(*reload.events))), (std::vector<std::int64_t>{next}));
}

TEST_F(LiveRoute, AViewerTooFarBehindIsCutOffAndCounted) {
  feed_ = std::make_shared<live::Feed>(live::NamesReader{}, live::FeedBounds{2048, 8192});
  settings_.live = feed_;
  const HTTPResponse slow = get("/live");
  const HTTPResponse keeping = get("/live");
  ASSERT_NE(slow.events, nullptr);
  std::atomic<int> cuts = 0;
  slow.events->onCut([&cuts] { ++cuts; });
  keeping.events->onCut([&cuts] { cuts += 100; });
  drain(*slow.events);
  drain(*keeping.events);
  std::int64_t n = 0;
  while (cuts == 0 && n < 100) {
    ++n;
    publish(n, n);
    drain(*keeping.events);
  }
  EXPECT_EQ(cuts, 1) << "cut once, at the publish that put it too far behind";
  EventStream::Pull last = EventStream::Pull::Data;
  drain(*slow.events, &last);
  EXPECT_EQ(last, EventStream::Pull::End);
  drain(*keeping.events, &last);
  EXPECT_EQ(last, EventStream::Pull::Empty);
  EXPECT_EQ(feed_->viewersOverrun(), 1u);
}

TEST_F(LiveRoute, AFailedReadIs500AndGivesThePlaceBack) {
  ASSERT_TRUE(store_->Close().has_value());
  const HTTPResponse res = get("/live", "5");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "Datensätze nicht lesbar\n");
  EXPECT_EQ(res.events, nullptr);
  EXPECT_EQ(viewers_->open(), 0);
  EXPECT_EQ(feed_->subscribers(), 0u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=ERROR msg=\"Datensätze nicht lesbar\""), std::string::npos) << lines_[0];
  // Without Last-Event-ID nothing is read: the stream opens.
  EXPECT_EQ(get("/live").status, 200u);
}

TEST_F(LiveRoute, EndsWhenTheFeedCloses) {
  const HTTPResponse res = get("/live");
  drain(*res.events);
  std::atomic<bool> woken = false;
  res.events->notify([&woken] { woken = true; });
  feed_->close();
  EXPECT_TRUE(woken);
  EventStream::Pull last = EventStream::Pull::Data;
  drain(*res.events, &last);
  EXPECT_EQ(last, EventStream::Pull::End);
}

}  // namespace
}  // namespace rovelog
