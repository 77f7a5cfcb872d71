// The web viewer's speed on a database of 1,000,000 messages, through a real
// HTTP/1.1 client on loopback, side by side with the store reads of one page
// view called directly (what the page costs beyond the database):
//
// 1. one page view of 200 rows, newest first, and one filtered by a device,
//    each over a kept-alive connection; median and 90th percentile;
// 2. 200 page requests at once on 200 connections while a writer keeps
//    storing publishes; every answer must be 200 with the whole page.
//
// ROVELOG_BENCH_DIR picks the directory for the temporary database (default:
// the system's temporary directory); ROVELOG_BENCH_MESSAGES shrinks it for a
// quick trial.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "web/message_list_page.hpp"
#include "store/store.hpp"
#include "web/http_server.hpp"
#include "base/logger.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMessages = 1'000'000;
constexpr int kIMEIs = 20;
constexpr int kPageViews = 41;
constexpr int kConcurrent = 200;
constexpr int kServerThreads = 2;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("ROVELOG_BENCH_DIR");
    std::string pattern =
        ((base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) / "rovelog-web-bench-XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Fills the schema that OpenStore created: `messages` raw messages from kIMEIs
// devices, each decoded into one record with a position and a speed.
void generate(const std::string& path, std::int64_t messages) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(messages) +
      ") INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) SELECT i,"
      " strftime('%Y-%m-%dT%H:%M:%S', 1765000000 + i, 'unixepoch') || '.123456789Z',"
      " '3520930' || printf('%08d', i % " + std::to_string(kIMEIs) + ") || '/data',"
      " '3520930' || printf('%08d', i % " + std::to_string(kIMEIs) + "),"
      " '{\"state\":{\"reported\":{\"ts\":' || (1765000000000 + i * 1000) || ',\"pr\":0,\"latlng\":\"52.520008,13.404954\","
      "\"alt\":\"34\",\"ang\":\"270\",\"sat\":\"11\",\"sp\":\"48\",\"evt\":\"0\",\"16\":\"123456\",\"21\":\"4\","
      "\"66\":\"12000\",\"239\":\"1\",\"240\":\"1\"}}}', 1 FROM n;"
      "INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, alt, angle, speed, sats, event_id, priority)"
      " SELECT id, imei, 1765000000000 + id * 1000, received_at, 52.520008 + (id % 1000) / 100000.0, 13.404954,"
      " 34, 270, 48.5, 11, 0, 0 FROM raw_messages;"
      "COMMIT;";
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string message = err ? err : "?";
    sqlite3_free(err);
    sqlite3_close(db);
    throw std::runtime_error("generate: " + message);
  }
  sqlite3_close(db);
}

struct Reply {
  int status = 0;
  std::size_t bodyBytes = 0;
};

// A kept-alive HTTP/1.1 connection with blocking reads.
class Client {
 public:
  Client(asio::io_context& io, std::uint16_t port) : socket_(io) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
  }
  Reply read() {
    const std::size_t end = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n");
    Reply reply;
    reply.status = std::stoi(buffer_.substr(9, 3));
    const auto lengthAt = buffer_.find("Content-Length: ");
    if (lengthAt == std::string::npos || lengthAt > end) throw std::runtime_error("no Content-Length");
    reply.bodyBytes = std::stoul(buffer_.substr(lengthAt + 16));
    buffer_.erase(0, end);
    if (buffer_.size() < reply.bodyBytes)
      asio::read(socket_, asio::dynamic_buffer(buffer_), asio::transfer_exactly(reply.bodyBytes - buffer_.size()));
    buffer_.erase(0, reply.bodyBytes);
    return reply;
  }
  Reply get(const std::string& target) {
    send(target);
    return read();
  }

 private:
  tcp::socket socket_;
  std::string buffer_;
};

struct Figures {
  double median = 0, p90 = 0;
};

Figures measure(int rounds, const std::function<void()>& once) {
  std::vector<double> ms;
  once();  // warm the page cache and the statement paths
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    once();
    ms.push_back(millisSince(start));
  }
  return {percentile(ms, 0.5), percentile(ms, 0.9)};
}

void report(const char* what, const Figures& f) {
  std::printf("  %-58s median %7.2f ms   p90 %7.2f ms\n", what, f.median, f.p90);
}

}  // namespace

int main() {
  const char* override = std::getenv("ROVELOG_BENCH_MESSAGES");
  const std::int64_t messages = override ? std::atoll(override) : kMessages;
  rovelog::prepareWebTemplate();
  TempDir dir;
  const std::string path = dir.file("web.db");

  auto opened = rovelog::OpenStore(path);
  if (!opened) {
    std::fprintf(stderr, "OpenStore: %s\n", opened.error().message.c_str());
    return 1;
  }
  auto store = *opened;
  const auto genStart = Clock::now();
  generate(path, messages);
  std::printf("web viewer on %lld messages from %d IMEIs, one record each (generated in %.0f s)\n",
              static_cast<long long>(messages), kIMEIs, millisSince(genStart) / 1000);

  std::atomic<std::size_t> errorLines{0};
  base::Logger log([&](std::string_view line) {
    if (line.find("level=ERROR") != std::string_view::npos) ++errorLines;
  });
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  auto web = rovelog::StartWebUI(ioc, *store, log, "127.0.0.1:0");
  if (!web) {
    std::fprintf(stderr, "StartWebUI: %s\n", web.error().message.c_str());
    return 1;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  const std::uint16_t port = (*web)->port();

  asio::io_context clientIO;
  Client client(clientIO, port);
  const std::string imei = "352093000000007";
  std::size_t pageBytes = 0;

  std::printf("page view of 200 rows (%d rounds):\n", kPageViews);
  report("store reads only (count, 200 rows, IMEI list)", measure(kPageViews, [&] {
           (void)store->CountMessages("");
           (void)store->RecentMessages("", 200, 0);
           (void)store->KnownIMEIs();
         }));
  report("GET /?limit=200 over HTTP", measure(kPageViews, [&] {
           const Reply r = client.get("/?limit=200");
           if (r.status != 200) throw std::runtime_error("status " + std::to_string(r.status));
           pageBytes = r.bodyBytes;
         }));
  report("store reads only, one device", measure(kPageViews, [&] {
           (void)store->CountMessages(imei);
           (void)store->RecentMessages(imei, 200, 0);
           (void)store->KnownIMEIs();
         }));
  report("GET /?imei=<one of 20>&limit=200 over HTTP", measure(kPageViews, [&] {
           if (client.get("/?imei=" + imei + "&limit=200").status != 200) throw std::runtime_error("status");
         }));
  report("GET /?limit=200&offset=<half> over HTTP (deep page)", measure(9, [&] {
           if (client.get("/?limit=200&offset=" + std::to_string(messages / 2)).status != 200)
             throw std::runtime_error("status");
         }));
  report("GET /raw/<id> over HTTP", measure(kPageViews, [&] {
           if (client.get("/raw/" + std::to_string(messages / 2)).status != 200) throw std::runtime_error("status");
         }));
  std::printf("  (page of 200 rows: %zu bytes)\n", pageBytes);

  // 200 requests at once while a tracker keeps publishing.
  std::atomic<bool> writing{true};
  std::atomic<int> published{0};
  std::thread writer([&] {
    rovelog::Record record;
    record.Lat = 52.5;
    record.Lon = 13.4;
    record.Speed = 30;
    while (writing) {
      auto id = store->SaveRaw("352093000000099/data", "352093000000099", R"({"ts":1,"sp":30})");
      if (!id) continue;
      record.TS = 1765000000000 + *id;
      (void)store->SaveRecord(*id, "352093000000099", record);
      (void)store->MarkParsed(*id);
      ++published;
    }
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConcurrent; ++i) clients.push_back(std::make_unique<Client>(clientIO, port));
  const auto burstStart = Clock::now();
  for (auto& c : clients) c->send("/?limit=200");
  int ok = 0;
  for (auto& c : clients) {
    const Reply r = c->read();
    if (r.status == 200 && r.bodyBytes > 100'000) ++ok;
  }
  const double burstMs = millisSince(burstStart);
  writing = false;
  writer.join();
  std::printf("%d concurrent page requests of 200 rows while publishing:\n", kConcurrent);
  std::printf("  %d of %d answered 200 with the whole page in %.0f ms (%.1f pages/s); %d publishes stored meanwhile;"
              " %zu ERROR log lines\n",
              ok, kConcurrent, burstMs, kConcurrent / (burstMs / 1000), published.load(), errorLines.load());

  clients.clear();
  (void)(*web)->shutdown(Clock::now() + std::chrono::seconds(5));
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return ok == kConcurrent && errorLines == 0 ? 0 : 1;
}
