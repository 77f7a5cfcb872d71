// StartWebUI on a live io_context with a real database, talked to over
// loopback TCP with hand-written HTTP/1.1, so every byte on the wire is ours.
#include "web/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/export.hpp"
#include "web/http_test_client.hpp"
#include "web/message_list_page.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::Client;
using testing::Reply;

// Runs real servers on a background thread and talks to them as a client would, checking start,
// replies on a kept connection, chunked downloads and the stop. Each test gets its own database
// and io_context; start() adds a server to the fixture, and Client connects to the port it
// reports. The test thread and the server thread share the captured log lines, which a mutex
// guards. The stop needs the server thread still running, so TearDown() ends the servers before it
// lets that thread finish.
constexpr auto kShutdownDeadline = std::chrono::seconds(30);

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareWebTemplate();
    auto opened = OpenStore(dir_.file("web.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = *opened;
    // run() would return at once for lack of work; the guard in work_ keeps it going until
    // TearDown() resets it.
    runner_ = std::thread([this] { ioc_.run(); });
  }

  // The order matters. shutdown() needs the handlers to run, so the guard is released after the
  // servers are gone; joining before that release would wait forever.
  void TearDown() override {
    for (auto& web : servers_) (void)web->shutdown(std::chrono::steady_clock::now() + kShutdownDeadline);
    servers_.clear();
    work_.reset();
    runner_.join();
  }

  // The fixture keeps ownership and the caller gets a plain pointer, valid until TearDown(). It
  // survives further calls, because a growing vector moves the unique_ptr and not the server. Port
  // 0 lets the system pick a free one, which port() then tells. An empty listen gives ":0",
  // meaning all interfaces.
  base::Result<WebUI*> start(std::string listen, std::int64_t port = 0, WebSettings settings = {}) {
    auto web = StartWebUI(ioc_, *store_, log_, listen + ":" + std::to_string(port), std::move(settings));
    if (!web) return std::unexpected(web.error());
    servers_.push_back(std::move(*web));
    return servers_.back().get();
  }

  // Returns a copy made under the lock, so a test can look at it while the server thread goes on
  // logging.
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex_);
    return lines_;
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::mutex logMutex_;
  std::vector<std::string> lines_;
  // May be called from the server thread, hence the lock. The mutex and the lines are declared
  // before the logger, as the callback uses both.
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard lock(logMutex_);
    lines_.emplace_back(line);
  }};
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::thread runner_;
  std::vector<std::unique_ptr<WebUI>> servers_;
};

bool has(const std::string& line, std::string_view piece) { return line.find(piece) != std::string::npos; }

const std::string kWarning =
    "msg=\"WebUI ist ohne Login auf allen Netzwerk-Schnittstellen erreichbar - bei oeffentlichem Server "
    "'web.listen' auf 127.0.0.1 setzen und per SSH-Tunnel zugreifen\"";

TEST_F(WebServer, StartLogsTheAddressAndWarnsOnlyForAllInterfaces) {
  struct Case {
    std::string listen;
    std::string addr;
    bool warn;
  };
  // The logged address is the one asked for, not the one obtained: it ends in :0 although port()
  // is not 0.
  const std::vector<Case> cases = {
      {"", ":0", true},
      {"0.0.0.0", "0.0.0.0:0", true},
      {"127.0.0.1", "127.0.0.1:0", false},
      {"localhost", "localhost:0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // Servers of earlier cases keep running and their lines stay in the list, so each case counts
    // from here: two new lines with the warning, one without.
    const std::size_t before = logLines().size();
    auto web = start(c.listen);
    ASSERT_TRUE(web.has_value()) << web.error().message;
    EXPECT_NE((*web)->port(), 0);
    const auto lines = logLines();
    ASSERT_EQ(lines.size() - before, c.warn ? 2u : 1u);
    EXPECT_TRUE(has(lines[before], " level=INFO msg=\"WebUI aktiv\" addr=" + c.addr)) << lines[before];
    if (c.warn) {
      EXPECT_TRUE(has(lines[before + 1], " level=WARN " + kWarning)) << lines[before + 1];
      EXPECT_TRUE(lines[before + 1].ends_with(kWarning + "\n")) << "no keys after the warning";
    }
    Client client((*web)->port());
    // The database is empty, so a 404 for message 1 shows that the routes answer and not just that
    // the port accepts.
    client.send("GET /raw/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read().statusLine, "HTTP/1.1 404 Not Found");
  }
}

TEST_F(WebServer, StartFailsWithoutLoggingForBadAddressesAndBusyPorts) {
  auto first = start("127.0.0.1");
  ASSERT_TRUE(first.has_value());
  // Taken after the first server has started, whose own lines must not count. That server stays
  // up, which keeps its port busy for the third case.
  const std::size_t before = logLines().size();
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"::1", 8080},                          // IPv6 without brackets
      {"[::1", 8080},                         // unbalanced bracket
      {"127.0.0.1", (*first)->port()},        // busy
      {"127.0.0.1", 70000},                   // no such port
      {"host.invalid", 8080},                 // does not resolve
  };
  for (const auto& [listen, port] : cases) {
    auto web = start(listen, port);
    EXPECT_FALSE(web.has_value()) << listen << " " << port;
    // error() on a result that holds a value is undefined, so the text is looked at after a
    // failure alone.
    if (!web) {
      EXPECT_FALSE(web.error().message.empty());
    }
  }
  EXPECT_EQ(logLines().size(), before);
}

TEST_F(WebServer, KeepAliveHeadAndErrorAnswersOnOneConnection) {
  ASSERT_TRUE(store_->SaveRaw("350000000000001/data", "350000000000001", "kein JSON <b>").has_value());
  auto web = start("127.0.0.1");
  ASSERT_TRUE(web.has_value());
  // All requests of this test share this connection. A reply with a byte too many or too few would
  // spoil the reading of the next one.
  Client client((*web)->port());

  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const Reply page = client.read();
  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("1 Nachricht(en) gespeichert"), std::string::npos);

  client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The argument tells the client to expect no body. The length is still that of the page a GET
  // would send, hence more than 1000.
  const Reply head = client.read(true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_GT(std::stoul(head.headers.at("content-length")), 1000u);

  client.send("GET /raw/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  const Reply raw = client.read();
  EXPECT_EQ(raw.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(raw.headers.at("content-type"), "application/json; charset=utf-8");
  // The stored text comes back byte for byte, unescaped and under the JSON type even though it is
  // not JSON.
  EXPECT_EQ(raw.body, "kein JSON <b>");

  // The three bytes of the body must be taken off the connection though the method is refused;
  // left there, "abc" would become the start of the next request line.
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  const Reply post = client.read();
  EXPECT_EQ(post.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(post.headers.at("allow"), "GET, HEAD");
  EXPECT_EQ(post.headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(post.body, "Method Not Allowed\n");

  // The double slash is merged and "raw/.." cancels out, which leaves /raw/1; the query is carried
  // over into the new location.
  client.send("GET //raw/../raw/1?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  const Reply moved = client.read();
  EXPECT_EQ(moved.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(moved.headers.at("location"), "/raw/1?x=1");

  client.send("GET /raw/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read().body, "kein JSON <b>");
  EXPECT_TRUE(client.closedByServer());
}

// A download comes in chunks as it is written and leaves the connection open
// for the next request; a client that goes away in the middle of one costs
// the server nothing that outlasts it.
TEST_F(WebServer, DownloadsStreamInChunks) {
  // 2026-12-17T00:00:00Z. The 200 records lie a second apart, and the download asks for a day more
  // on either side, so they fall inside it whatever the local time zone is.
  constexpr std::int64_t kDec17Utc = 1797465600000;
  const auto raw = store_->SaveRaw("350000000000001/data", "350000000000001", "{}");
  ASSERT_TRUE(raw.has_value());
  for (int i = 0; i < 200; ++i) {
    Record r;
    r.TS = kDec17Utc + i * 1000;
    r.Lat = 54;
    r.Lon = 10;
    // 4000 bytes per record make some 800 kB, too much to pass as a single small write. The letter
    // changes from record to record, so pieces lost or swapped would show in the comparison.
    r.IO["9999"] = std::string(4000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(store_->SaveRecord(*raw, "350000000000001", r));
  }
  auto web = start("127.0.0.1");
  ASSERT_TRUE(web.has_value());
  const std::string download =
      "GET /export.csv?imei=350000000000001&from=2026-12-16&to=2026-12-18 HTTP/1.1\r\nHost: x\r\n\r\n";

  Client client((*web)->port());
  client.send(download);
  const Reply head = client.read(true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(head.headers.count("content-length"), 0u);
  const auto [body, chunks] = client.readChunked();
  EXPECT_GE(chunks, 10);
  auto session = store_->OpenReadSession();
  ASSERT_TRUE(session.has_value());
  std::string expected;
  // Writes the same export straight from the store, without HTTP, over a range wide enough for all
  // records. Chunking must neither add nor drop a byte.
  ASSERT_TRUE(writeExport(*session, {"350000000000001", 0, kDec17Utc * 2}, ExportFormat::CSV,
                          [&expected](std::string_view piece) {
                            expected += piece;
                            return true;
                          }));
  EXPECT_EQ(body, expected);
  // Works only if the last chunk closed the reply properly and the connection was kept.
  client.send("GET /raw/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body, "{}");

  // Each client reads the header and leaves with nearly all of the body unsent.
  for (int i = 0; i < 3; ++i) {
    Client leaving((*web)->port());
    leaving.send(download);
    EXPECT_EQ(leaving.read(true).statusLine, "HTTP/1.1 200 OK");
    leaving.close();
  }
  // An export answered to HEAD sends no chunks, which the next request on the same connection
  // confirms.
  client.send("HEAD /export.gpx?from=2026-12-16&to=2026-12-18 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read(true).headers.at("content-type"), "application/gpx+xml");
  client.send("GET /raw/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body, "{}");
  // Shutdown waits for requests in progress, so a download still held up by one of the clients
  // that left would make it miss the ten seconds.
  EXPECT_TRUE((*web)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)).has_value());
}

TEST_F(WebServer, MalformedRequestGets400AndTheConnectionEnds) {
  auto web = start("127.0.0.1");
  ASSERT_TRUE(web.has_value());
  Client client((*web)->port());
  // The Host line lacks its colon. After a header that cannot be parsed there is no telling where
  // a next request would start, so the connection is closed.
  client.send("GET / HTTP/1.1\r\nHost x\r\n\r\n");
  const Reply reply = client.read();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(WebServer, ShutdownClosesIdleConnectionsAndIsSilent) {
  auto web = start("127.0.0.1");
  ASSERT_TRUE(web.has_value());
  Client idle((*web)->port());
  // This 400 comes from the route, for an id that is not a number. The request itself was well
  // formed, so the connection stays open and is idle when the stop comes.
  idle.send("GET /raw/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.read().statusLine, "HTTP/1.1 400 Bad Request");
  Client neverSpoke((*web)->port());

  const std::size_t before = logLines().size();
  EXPECT_TRUE((*web)->shutdown(std::chrono::steady_clock::now() + kShutdownDeadline).has_value());
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(neverSpoke.closedByServer());
  EXPECT_EQ(logLines().size(), before) << "a shutdown is no serving error";
  // Nobody listens any more.
  boost::system::error_code ec;
  // A context of its own that nobody runs is enough, since this connect is synchronous. The
  // overload with ec reports the refusal instead of throwing.
  asio::io_context io;
  tcp::socket late(io);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*web)->port()), ec);
  EXPECT_TRUE(ec);
}

TEST_F(WebServer, ShutdownWaitsForTheRequestInProgress) {
  auto web = start("127.0.0.1");
  ASSERT_TRUE(web.has_value());
  Client client((*web)->port());
  // The header is complete, the body is not: the request is in progress.
  client.send("GET /raw/5 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  // Let the server see the header before the stop begins: a full round trip on
  // a second connection is answered only after the first one's header was read.
  Client probe((*web)->port());
  probe.send("GET /raw/y HTTP/1.1\r\nHost: x\r\n\r\n");
  probe.read();

  // On a thread of its own, because shutdown() blocks until the request has ended, and the rest of
  // that request is sent by this thread further down.
  auto stopped = std::async(std::launch::async, [&] {
    return (*web)->shutdown(std::chrono::steady_clock::now() + kShutdownDeadline);
  });
  // The idle probe is closed as soon as the stop begins, so from here on the server is known to be
  // stopping while the first request is still open.
  EXPECT_TRUE(probe.closedByServer());
  client.send("cd");
  const Reply reply = client.read();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Not Found");
  // The reply itself tells the client that no further request will be taken on this connection.
  EXPECT_EQ(reply.headers.at("connection"), "close");
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(stopped.get().has_value());
}

}  // namespace
}  // namespace rovelog
