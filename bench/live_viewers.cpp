// Live-stream viewers for the benchmarks: many connections to the viewer's
// /live on raw sockets and one poll loop, each stream read as it comes and
// its Server-Sent Events counted. For the events of one device (--probe-imei)
// it notes when each viewer got them, so that a scenario can set that
// against the publish's acknowledgement. Prints one JSON line once every
// viewer's stream is open, then runs until its standard input closes (or
// --duration) and prints one JSON line with the counts.
//
//   live_viewers --port N [--host H] [--viewers V] [--probe-imei IMEI] [--duration S]
//
// At the end, one line per probe event and viewer: "probe TS VIEWER NS", TS
// the record's device time, NS the arrival on CLOCK_MONOTONIC (as Python's
// time.monotonic_ns()).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  int viewers = 200;
  std::string probeIMEI;
  double duration = 3600;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "live_viewers: %s\n", what.c_str());
  std::exit(2);
}

std::int64_t monotonicNanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// When a viewer got a probe's event; printed at the end, so that writing
// them never holds up the reading.
struct ProbeArrival {
  long long ts = 0;
  int viewer = 0;
  std::int64_t nanos = 0;
};

// One viewer: the answer's header, then the chunked body, decoded on the
// fly into Server-Sent Events.
struct Viewer {
  enum class State { Header, ChunkSize, ChunkData, ChunkEnd, Done };

  int fd = -1;
  int index = 0;
  State state = State::Header;
  bool open = false;  // the status was 200 and the first chunk came
  std::string pending;  // undecoded bytes of the header or a chunk-size line
  std::size_t chunkLeft = 0;
  std::string events;  // decoded body not yet split into events
  std::uint64_t eventCount = 0;
  std::uint64_t bodyBytes = 0;
  bool closedByServer = false;
  std::vector<ProbeArrival>* probes = nullptr;

  // Handles the decoded body text; `probe` marks the events to report.
  void body(std::string_view text, const std::string& probe) {
    bodyBytes += text.size();
    events.append(text);
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = events.find("\n\n", at);
      if (end == std::string::npos) break;
      const std::string_view event(events.data() + at, end - at);
      at = end + 2;
      if (event.find("\nevent: ") == std::string_view::npos) continue;  // a comment, retry
      ++eventCount;
      if (probe.empty() || event.find(probe) == std::string_view::npos) continue;
      const std::size_t ts = event.find("\"ts\":");
      if (ts == std::string_view::npos) continue;
      probes->push_back({std::atoll(std::string(event.substr(ts + 5, 20)).c_str()), index, monotonicNanos()});
    }
    events.erase(0, at);
  }

  // Consumes `data` as it came off the socket; false when the answer is no stream.
  bool feed(std::string_view data, const std::string& probe) {
    while (!data.empty()) {
      switch (state) {
        case State::Header: {
          pending.append(data);
          data = {};
          const std::size_t end = pending.find("\r\n\r\n");
          if (end == std::string::npos) break;
          if (!pending.starts_with("HTTP/1.1 200")) return false;
          std::string rest = pending.substr(end + 4);
          pending.clear();
          state = State::ChunkSize;
          return feed(rest, probe);
        }
        case State::ChunkSize: {
          const std::size_t eol = data.find("\r\n");
          if (eol == std::string_view::npos) {
            pending.append(data);
            data = {};
            break;
          }
          pending.append(data.substr(0, eol));
          data.remove_prefix(eol + 2);
          chunkLeft = std::strtoul(pending.c_str(), nullptr, 16);
          pending.clear();
          if (chunkLeft == 0) {
            state = State::Done;
            return true;
          }
          state = State::ChunkData;
          break;
        }
        case State::ChunkData: {
          const std::size_t n = std::min(chunkLeft, data.size());
          body(data.substr(0, n), probe);
          open = true;
          chunkLeft -= n;
          data.remove_prefix(n);
          if (chunkLeft == 0) {
            state = State::ChunkEnd;
            chunkLeft = 2;
          }
          break;
        }
        case State::ChunkEnd: {
          const std::size_t n = std::min(chunkLeft, data.size());
          chunkLeft -= n;
          data.remove_prefix(n);
          if (chunkLeft == 0) state = State::ChunkSize;
          break;
        }
        case State::Done:
          return true;
      }
    }
    return true;
  }
};

int connectTo(const Options& o) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) fail("bad host " + o.host);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fail(std::string("connect: ") + std::strerror(errno));
  const std::string request = "GET /live HTTP/1.1\r\nHost: " + o.host + "\r\nAccept: text/event-stream\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) fail("write request");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--host") o.host = value();
    else if (a == "--port") o.port = std::stoi(value());
    else if (a == "--viewers") o.viewers = std::stoi(value());
    else if (a == "--probe-imei") o.probeIMEI = value();
    else if (a == "--duration") o.duration = std::stod(value());
    else fail("unknown option " + a);
  }
  if (o.viewers < 1) fail("--viewers must be at least 1");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string probe = o.probeIMEI.empty() ? std::string() : "\"imei\":\"" + o.probeIMEI + "\"";
  std::vector<Viewer> viewers(static_cast<std::size_t>(o.viewers));
  std::vector<ProbeArrival> probes;
  for (int i = 0; i < o.viewers; ++i) {
    viewers[static_cast<std::size_t>(i)].index = i;
    viewers[static_cast<std::size_t>(i)].probes = &probes;
    viewers[static_cast<std::size_t>(i)].fd = connectTo(o);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.duration);
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  std::vector<pollfd> fds;
  std::vector<char> buffer(256 * 1024);
  bool reportedOpen = false;
  int refused = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    fds.clear();
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    for (const Viewer& v : viewers)
      if (v.fd >= 0) fds.push_back({v.fd, POLLIN, 0});
    if (fds.size() == 1) break;
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
    if (fds[0].revents) {
      const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
    std::size_t at = 1;
    for (Viewer& v : viewers) {
      if (v.fd < 0) continue;
      const short events = fds[at++].revents;
      if (!events) continue;
      for (;;) {
        const ssize_t n = read(v.fd, buffer.data(), buffer.size());
        if (n > 0) {
          if (!v.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), probe)) {
            ++refused;
            close(v.fd);
            v.fd = -1;
            break;
          }
          if (static_cast<std::size_t>(n) < buffer.size()) break;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        v.closedByServer = true;
        close(v.fd);
        v.fd = -1;
        break;
      }
    }
    const auto isOpen = [](const Viewer& v) { return v.open; };
    const auto settled = [](const Viewer& v) { return v.open || v.fd < 0; };
    if (!reportedOpen && std::all_of(viewers.begin(), viewers.end(), settled)) {
      reportedOpen = true;
      const auto connected = std::count_if(viewers.begin(), viewers.end(), isOpen);
      std::printf("{\"connected\":%d,\"refused\":%d}\n", static_cast<int>(connected), refused);
      std::fflush(stdout);
    }
  }
  for (const ProbeArrival& p : probes)
    std::printf("probe %lld %d %lld\n", p.ts, p.viewer, static_cast<long long>(p.nanos));
  std::uint64_t events = 0, bytes = 0, fewest = UINT64_MAX, most = 0;
  int closed = 0;
  for (const Viewer& v : viewers) {
    events += v.eventCount;
    bytes += v.bodyBytes;
    fewest = std::min(fewest, v.eventCount);
    most = std::max(most, v.eventCount);
    closed += v.closedByServer ? 1 : 0;
    if (v.fd >= 0) close(v.fd);
  }
  std::printf("{\"viewers\":%d,\"events\":%llu,\"bytes\":%llu,\"fewest\":%llu,\"most\":%llu,"
              "\"closed\":%d,\"refused\":%d}\n",
              o.viewers, static_cast<unsigned long long>(events), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most), closed, refused);
  return 0;
}
