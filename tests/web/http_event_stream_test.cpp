// /live over loopback TCP against StartWebUI with a real feed: the header
// and chunks of the event stream, the keep-alive comment, a reader that
// takes nothing, and a stop that ends every stream at once.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live/live_feed.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"
#include "web/http_server.hpp"
#include "web/http_test_client.hpp"
#include "web/live_route.hpp"
#include "web/message_list_page.hpp"

namespace rovelog {
namespace {

namespace asio = boost::asio;
using testing::Client;

// Upper bounds only: how long to wait for what normally takes far less.
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr std::string_view kLiveRequest = "GET /live HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kOpening = ": rovelog live\nretry: 3000\n\n";

live::RecordSnapshot record(std::int64_t id, std::string imei = "356307042441013") {
  live::RecordSnapshot r;
  r.id = id;
  r.imei = std::move(imei);
  r.ts = 1765900000000 + id * 1000;
  r.lat = 52.5;
  r.lon = 13.4;
  r.speed = 30;
  return r;
}

template <class Predicate>
bool waitUntil(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class EventStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareWebTemplate();
    auto opened = OpenStore(dir_.file("web.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = *opened;
    for (auto& runner : runners_) runner = std::thread([this] { ioc_.run(); });
    WebSettings settings;
    settings.live = feed_;
    settings.liveViewers = viewers_;
    auto web = StartWebUI(ioc_, *store_, log_, "127.0.0.1:0", std::move(settings));
    ASSERT_TRUE(web.has_value()) << web.error().message;
    web_ = std::move(*web);
  }

  void TearDown() override {
    if (web_) (void)web_->shutdown(std::chrono::steady_clock::now() + kDeadline);
    web_.reset();
    work_.reset();
    for (auto& runner : runners_) runner.join();
  }

  // A viewer whose stream has begun: the header read, the opening comment too.
  std::unique_ptr<Client> viewer(std::string_view request = kLiveRequest, int receiveBuffer = 0) {
    auto client = std::make_unique<Client>(web_->port(), receiveBuffer);
    client->send(request);
    const testing::Reply head = client->read(true);
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(client->readChunk(), kOpening);
    return client;
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<live::Feed> feed_ = std::make_shared<live::Feed>();
  std::shared_ptr<LiveViewers> viewers_ = std::make_shared<LiveViewers>(3);
  base::Logger log_{[](std::string_view) {}};
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::thread runners_[2];
  std::unique_ptr<WebUI> web_;
};

TEST_F(EventStreams, EventsArriveAsChunksOfAnOpenStream) {
  Client client(web_->port());
  client.send("GET /live?imei=356307042441013 HTTP/1.1\r\nHost: x\r\n\r\n");
  const testing::Reply head = client.read(true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(head.headers.at("cache-control"), "no-store");
  EXPECT_EQ(head.headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(head.headers.at("connection"), "close");
  EXPECT_EQ(head.headers.count("content-length"), 0u);
  EXPECT_EQ(client.readChunk(), kOpening) << "sent before any record";

  auto other = viewer();
  feed_->publish(record(1, "490154203237518"));
  feed_->publish(record(2));
  EXPECT_EQ(client.readChunksUntil("id: 2\n"), live::recordEventText(record(2), ""));
  EXPECT_EQ(other->readChunksUntil("id: 2\n"),
            live::recordEventText(record(1, "490154203237518"), "") + live::recordEventText(record(2), ""));

  // HEAD gets the header fields alone and holds no place.
  Client head2(web_->port());
  head2.send("HEAD /live HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head2.read(true).headers.at("content-type"), "text/event-stream");
  EXPECT_TRUE(head2.closedByServer());
  EXPECT_TRUE(waitUntil([&] { return viewers_->open() == 2; }));
}

TEST_F(EventStreams, PlacesPastTheBoundAre503AndComeBackWhenAViewerLeaves) {
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < 3; ++i) viewers.push_back(viewer());
  Client refused(web_->port());
  refused.send(kLiveRequest);
  const testing::Reply reply = refused.read();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(reply.headers.at("retry-after"), "5");
  EXPECT_EQ(reply.body, "Zu viele Live-Verbindungen, bitte in einigen Sekunden erneut versuchen\n");

  // The server notices at once that a viewer has left, with nothing written.
  viewers.front()->close();
  viewers.erase(viewers.begin());
  ASSERT_TRUE(waitUntil([&] { return viewers_->open() == 2; }));
  viewers.push_back(viewer());
}

TEST_F(EventStreams, ASilentStreamSendsTheKeepAliveComment) {
  const auto asked = std::chrono::steady_clock::now();
  auto client = viewer();
  EXPECT_EQ(client->readChunk(), kEventStreamKeepAlive);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kEventStreamIdle);
  feed_->publish(record(1));
  EXPECT_EQ(client->readChunk(), live::recordEventText(record(1), ""));
}

// A reader with a small receive buffer that takes nothing: it is cut off
// once it falls too far behind, while a reader beside it gets every event
// and publishing never waits.
TEST_F(EventStreams, AReaderThatTakesNothingIsCutOffAndTheOthersGoOn) {
  auto stuck = viewer(kLiveRequest, 4096);
  auto reading = viewer();
  // Far more than the backlog and both sockets' buffers, in batches that the
  // reading viewer takes before the next one comes.
  constexpr std::int64_t kEvents = 3000;
  constexpr std::int64_t kBatch = 100;
  std::atomic<std::int64_t> seen = 0;
  std::future<std::string> read = std::async(std::launch::async, [&] {
    std::string body;
    while (seen < kEvents) {
      const std::string chunk = reading->readChunk();
      if (chunk.empty()) break;
      body += chunk;
      const std::size_t id = body.rfind("id: ");
      seen = std::stoll(body.substr(id + 4, body.find('\n', id) - id - 4));
    }
    return body;
  });
  for (std::int64_t id = 1; id <= kEvents; ++id) {
    feed_->publish(record(id));
    if (id % kBatch == 0) {
      ASSERT_TRUE(waitUntil([&] { return seen >= id; })) << "the reading viewer got " << seen;
    }
  }
  std::string expected;
  for (std::int64_t id = 1; id <= kEvents; ++id) expected += live::recordEventText(record(id), "");
  EXPECT_EQ(read.get(), expected);
  ASSERT_TRUE(waitUntil([&] { return viewers_->open() == 1; })) << "the stuck reader keeps its place";
  EXPECT_TRUE(stuck->readToEnd()) << "its connection is closed";
  EXPECT_EQ(feed_->viewersOverrun(), 1u);
}

// Nothing new comes that could put it behind, but the records it missed do
// not fit into its socket: the write that waits too long ends the stream.
TEST_F(EventStreams, AReaderThatStopsTakingAReplayIsCutOffAfterTheStall) {
  const auto raw = store_->SaveRaw("356307042441013/data", "356307042441013", "{}");
  ASSERT_TRUE(raw.has_value());
  for (int i = 0; i < kLiveReplayRecords; ++i) {
    Record r;
    r.TS = 1765900000000 + i * 1000;
    r.Lat = 52.5;
    r.Lon = 13.4;
    r.IO["239"] = "1";
    ASSERT_TRUE(store_->SaveRecord(*raw, "356307042441013", r).has_value());
  }
  const auto asked = std::chrono::steady_clock::now();
  Client stuck(web_->port(), 4096);
  stuck.send("GET /live HTTP/1.1\r\nHost: x\r\nLast-Event-ID: 0\r\n\r\n");
  auto other = viewer();
  ASSERT_TRUE(waitUntil([&] { return viewers_->open() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return viewers_->open() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kEventStreamStall);
  base::MetricsText metrics{"rovelog_"};
  viewers_->writeMetrics(metrics);
  EXPECT_NE(metrics.text().find("rovelog_live_viewers_stalled_total 1\n"), std::string::npos)
      << metrics.text();
  feed_->publish(record(1));
  EXPECT_EQ(other->readChunk(), live::recordEventText(record(1), ""));
}

TEST_F(EventStreams, TheFeedsEndEndsTheStreamsWithTheLastChunk) {
  auto a = viewer();
  auto b = viewer("GET /live?imei=490154203237518 HTTP/1.1\r\nHost: x\r\n\r\n");
  feed_->close();
  EXPECT_EQ(a->readChunk(), "");
  EXPECT_TRUE(a->closedByServer());
  EXPECT_EQ(b->readChunk(), "");
  EXPECT_TRUE(b->closedByServer());
  EXPECT_TRUE(waitUntil([&] { return viewers_->open() == 0; }));
}

TEST_F(EventStreams, ShutdownEndsEveryStreamAtOnce) {
  auto a = viewer();
  auto b = viewer();
  // Shutdown waits until every connection has ended and fails at the
  // deadline otherwise: the streams would never end by themselves.
  EXPECT_TRUE(web_->shutdown(std::chrono::steady_clock::now() + kDeadline).has_value());
  EXPECT_TRUE(a->readToEnd());
  EXPECT_TRUE(b->readToEnd());
  EXPECT_EQ(viewers_->open(), 0);
}

}  // namespace
}  // namespace rovelog
