// Load generator: many MQTT 3.1.1 tracker connections on raw sockets, one poll
// loop, optional TLS. Publishers send tracker records to `<imei>/data` with a
// window of unacknowledged messages each; an optional subscriber on `#` counts
// deliveries. Idle mode opens connections that only keep alive, for memory
// measurements. Paced mode has every publisher send one message per interval,
// the publishers spread evenly over it, as a fleet of trackers does; it can end
// with a reconnect storm: some trackers drop their connections and all of them
// connect again at once. Connections are opened without blocking, a bounded
// number at a time. Prints one JSON line with the figures (paced mode first
// prints one when every tracker is connected).
//
//   loadgen --port N [--host H] [--publishers C] [--messages M] [--qos 0|1|2]
//           [--window W] [--records R] [--subscriber] [--duration S] [--username U]
//           [--password P] [--tls --ca F [--cert F --key F]]
//           [--idle N [--hold S]] [--keepalive S] [--ping-interval-ms T]
//           [--imei-base N] [--connect-concurrency K]
//           [--interval S --run S [--storm N [--resume]] [--tick-ms T]]

#include <algorithm>
#include <chrono>
#include <deque>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

using Clock = std::chrono::steady_clock;

// The type sits in the high four bits of a packet's first byte, so senders write kPublish << 4
// (0x30) and handle() reads it back with first >> 4.
constexpr std::uint8_t kConnect = 1, kConnack = 2, kPublish = 3, kPuback = 4, kPubrec = 5, kPubrel = 6,
                       kPubcomp = 7, kSubscribe = 8, kSuback = 9, kPingreq = 12, kPingresp = 13;
constexpr std::uint8_t kProtocolLevel311 = 4;
// Read by allAcked() for a QoS 0 run with a subscriber, where a lost delivery would otherwise keep
// the run going until its deadline.
constexpr auto kQuietPeriod = std::chrono::milliseconds(1000);

// Filled and range-checked by parse(). Loadgen keeps its own copy, and stormReconnect() changes
// the concurrency in that copy for a while.
struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  int publishers = 10;
  long messages = 1000;
  int qos = 1;
  // Also the highest packet identifier a publisher uses, which is why parse() limits it to 65535.
  int window = 1;
  int records = 1;  // records per message
  bool subscriber = false;
  double duration = 60;
  std::optional<std::string> username, password;
  bool tls = false;
  std::string ca, cert, key;
  int idle = 0;
  double hold = 0;
  int keepalive = 60;
  int pingIntervalMs = 0;  // an extra idle client pinging this often; 0: none
  // Publisher i uses imeiBase + i as its client ID and in its topic. Two generators running
  // against one broker need ranges that do not overlap, because a broker drops the older
  // connection when a client ID connects again.
  long imeiBase = 350000000000000;
  int connectConcurrency = 256;  // connections being opened (TCP and TLS handshake) at once
  double interval = 0;           // paced mode: seconds between one publisher's messages; 0: off
  double run = 0;                // paced mode: seconds of publishing
  int storm = 0;                 // paced mode: publishers that drop and reconnect at once afterwards
  int tickMs = 0;                // shortest pass of the poll loop, to bound our own CPU use
  bool resume = false;           // reconnecting trackers offer their last TLS session
};

// Ends the whole process, so it is meant for setup errors. Trouble with a single connection goes
// through failConnect() or the drop path in loop() and is counted instead.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s\n", what.c_str());
  std::exit(1);
}

struct SslCtxFree { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
struct SslFree { void operator()(SSL* s) const { SSL_free(s); } };
struct SessionFree { void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); } };

// Sole owner of a descriptor, with -1 standing for none. Copying is deleted because two owners
// would close the same number twice, the second time perhaps hitting a socket opened since.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the temporary, so a statement like c.fd = Fd() closes the
  // socket as soon as it ends.
  Fd& operator=(Fd&& o) noexcept { std::swap(fd_, o.fd_); return *this; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
 private:
  int fd_;
};

// MQTT sends integers high byte first: 300 becomes 0x01 0x2C.
void putU16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
// The length prefix has 16 bits, so a string must not be longer than 65535 bytes.
void putString(std::string& out, std::string_view s) {
  putU16(out, static_cast<unsigned>(s.size()));
  out.append(s);
}
// Writes the remaining length in base 128, lowest digit first, with the top bit set while more
// digits follow. A body of 300 bytes gives 44 | 0x80 = 0xAC, then 0x02. The do-while matters for
// an empty body, which still needs its single 0x00 length byte, as in PINGREQ.
std::string frame(std::uint8_t firstByte, const std::string& body) {
  std::string out(1, static_cast<char>(firstByte));
  std::size_t len = body.size();
  do {
    std::uint8_t b = len % 128;
    len /= 128;
    if (len) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (len);
  return out + body;
}

std::string connectPacket(const Options& o, const std::string& clientID) {
  std::string body;
  putString(body, "MQTT");
  body.push_back(static_cast<char>(kProtocolLevel311));
  // With a clean session the broker keeps nothing between connections, which lets stormReconnect()
  // forget unacknowledged messages rather than send them again.
  std::uint8_t flags = 0x02;  // clean session
  if (o.username) flags |= 0x80;
  if (o.password) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  putU16(body, static_cast<unsigned>(o.keepalive));
  putString(body, clientID);
  // The order client ID, username, password is fixed by the protocol; the flag bits above tell the
  // broker which of them to expect.
  if (o.username) putString(body, *o.username);
  if (o.password) putString(body, *o.password);
  return frame(kConnect << 4, body);
}

// One record as a tracker sends it: position, speed and about fifteen IO values.
std::string reportedRecord(long imei, long seq) {
  char buf[512];
  // The time is made from the sequence number, one second per record, so repeated runs send the
  // same records.
  long ts = 1'700'000'000'000 + seq * 1000;
  // snprintf returns the length the full text needs, not what fitted. The buffer therefore has to
  // stay larger than the longest possible record, so adding fields here may mean enlarging it.
  int n = std::snprintf(
      buf, sizeof buf,
      "{\"ts\":%ld,\"pr\":0,\"latlng\":\"52.520008,13.404954\",\"alt\":\"34\","
      "\"ang\":\"%ld\",\"sat\":\"11\",\"sp\":\"%ld\",\"evt\":\"0\",\"239\":1,\"240\":1,\"80\":2,\"21\":4,"
      "\"200\":0,\"69\":1,\"181\":9,\"182\":6,\"66\":12843,\"24\":%ld,\"205\":20931,\"206\":1107,"
      "\"67\":4021,\"68\":0,\"16\":%ld,\"dev\":%ld,\"seq\":%ld}",
      ts, seq % 360, seq % 120, seq % 120, 1200000 + seq, imei, seq);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string trackerRecord(long imei, long seq) { return "{\"state\":{\"reported\":" + reportedRecord(imei, seq) + "}}"; }

// A tracker's buffer sent as one message (--records N): N records in a JSON
// array, numbered on from the message's sequence number.
std::string trackerPayload(long imei, long seq, int records) {
  // A single record is wrapped in state/reported, while the array form below holds bare records.
  if (records <= 1) return trackerRecord(imei, seq);
  std::string out = "[";
  for (int k = 0; k < records; ++k) {
    if (k) out += ',';
    // With 3 records per message, message 2 carries records 6, 7 and 8 and message 3 starts at 9,
    // so a tracker's numbers neither repeat nor leave gaps.
    out += reportedRecord(imei, seq * records + k);
  }
  return out + "]";
}

// A connection moves from left to right, skipping Handshaking without TLS, and stormReconnect()
// sets it back to Waiting. Open means that the transport is ready; whether the broker accepted the
// client is told by Conn::connected.
enum class Phase { Waiting, Connecting, Handshaking, Open };

// State of one client, owned by Loadgen::conns_ through a unique_ptr. The start queue, the poll
// pass and the storm list hold raw pointers, which stay valid because entries are not removed or
// moved; a dead connection is only marked closed.
struct Conn {
  Phase phase = Phase::Waiting;
  std::string clientID;
  bool handshakeWantsWrite = false;
  Clock::time_point nextDue;  // paced mode: when the next message is due
  Fd fd;
  // Declared after fd so that it is destroyed first, while its socket is still open. SSL_set_fd
  // does not take over the descriptor, so closing it stays the job of Fd.
  std::unique_ptr<SSL, SslFree> ssl;
  std::unique_ptr<SSL_SESSION, SessionFree> session;  // offered again on reconnecting (--resume)
  std::string out;          // bytes not yet written
  std::string in;           // bytes not yet parsed
  bool connected = false;   // CONNACK accepted
  bool subscribed = false;  // SUBACK seen (subscriber only)
  bool isSubscriber = false;
  bool isPinger = false;
  std::optional<Clock::time_point> pingSince;  // PINGREQ awaiting its PINGRESP
  // Final: a closed connection is not opened again, and the completion checks skip it so that one
  // failure does not hold up the others.
  bool closed = false;
  // Zero for the subscriber, the pinger and idle clients; publishMore() uses that to leave them
  // out.
  long imei = 0;
  long sent = 0, acked = 0;
  // Starts at 1 because MQTT does not allow packet identifier 0.
  unsigned nextID = 1;
  // Indexed by packet identifier; allocated for publishers only, so idle connections stay small.
  std::vector<Clock::time_point> inflightSince;
  std::vector<bool> inflight;
  // Kept equal to the number of set flags in inflight. publishOne() relies on this to find a free
  // identifier.
  int inflightCount = 0;
  // Time of the last PUBLISH or PINGREQ, from which loop() works out when a ping is due.
  // Acknowledgements do not update it.
  Clock::time_point lastSent = Clock::now();
};

// Sums over all connections. A client refused in its CONNACK counts under both refused and
// dropped, because handle() then reports failure and loop() drops the connection.
struct Totals {
  long sent = 0, acked = 0, delivered = 0, refused = 0, dropped = 0, resumed = 0;
  std::vector<double> latencies;  // ms, publish to final acknowledgement
  std::vector<double> pingLatencies;  // ms, PINGREQ to PINGRESP of the idle pinger
  // Last acknowledgement or delivery. It ends the measured time in run() and starts the quiet
  // period in allAcked().
  Clock::time_point lastEvent;
};

class Loadgen {
 public:
  explicit Loadgen(Options o) : o_(std::move(o)) {
    if (o_.interval > 0) o_.messages = std::max<long>(1, static_cast<long>(o_.run / o_.interval) + 1);
    if (o_.tls) {
      ctx_.reset(SSL_CTX_new(TLS_client_method()));
      if (!ctx_) fail("SSL_CTX_new failed");
      if (!o_.ca.empty() && SSL_CTX_load_verify_locations(ctx_.get(), o_.ca.c_str(), nullptr) != 1)
        fail("cannot load CA " + o_.ca);
      // flush() retries a blocked write from c.out, which may have grown and moved in memory
      // since; without the moving-buffer mode OpenSSL rejects such a retry. Partial writes let
      // flush() remove what has gone out after each record.
      SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_CTX_set_verify(ctx_.get(), o_.ca.empty() ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
      if (!o_.cert.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx_.get(), o_.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_.get(), o_.key.c_str(), SSL_FILETYPE_PEM) != 1)
          fail("cannot load client certificate " + o_.cert);
      }
    }
  }

  int run();

 private:
  int runPaced(Clock::time_point deadline, long connected, double connectSeconds);
  void startConnects();
  void begin(Conn& c);
  void tcpReady(Conn& c);
  void stepHandshake(Conn& c);
  void failConnect(Conn& c);
  void queue(Conn& c, std::string bytes) { c.out += bytes; }
  bool flush(Conn& c);
  bool readSome(Conn& c);
  bool handle(Conn& c, std::uint8_t first, std::string_view body);
  void publishMore(Conn& c);
  void publishOne(Conn& c, Clock::time_point now);
  int stormReconnect(double& seconds, long& failed);
  // Runs passes until done() holds, the deadline passes or nothing is left to poll or open. Each
  // phase of a run is one call with its own condition.
  void loop(Clock::time_point deadline, bool (Loadgen::*done)() const);
  bool allConnected() const;
  bool allAcked() const;
  bool never() const { return false; }
  bool stormConnected() const;

  Options o_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::vector<std::unique_ptr<Conn>> conns_;
  Totals t_;
  // While false, publishMore() does nothing and the pinger stays quiet, so connecting and the
  // storm carry no measured traffic.
  bool publishing_ = false;
  long expectedDeliveries_ = 0;
  std::deque<Conn*> toStart_;  // connections not opened yet
  // Raised once in begin() and lowered once on whichever path ends the opening: tcpReady() without
  // TLS, stepHandshake() on success, or failConnect(). A path that missed this would use up a slot
  // for good.
  int opening_ = 0;            // connections between connect() and the end of the TLS handshake
  int connectFailures_ = 0;
  Clock::time_point runEnd_;   // paced mode: no new message after this
  std::vector<Conn*> storming_;
};

// Runs at the start of each pass, so slots freed by finished or failed openings are filled again.
// A connect that fails at once gives its slot back inside begin(), and the loop goes on to the
// next.
void Loadgen::startConnects() {
  while (!toStart_.empty() && opening_ < o_.connectConcurrency) {
    Conn* c = toStart_.front();
    toStart_.pop_front();
    begin(*c);
  }
}

void Loadgen::begin(Conn& c) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o_.port));
  // Only a numeric IPv4 address works here; host names are not looked up.
  if (inet_pton(AF_INET, o_.host.c_str(), &addr.sin_addr) != 1) fail("bad host " + o_.host);
  c.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (c.fd.get() < 0) fail(std::string("socket: ") + std::strerror(errno));
  // Without TCP_NODELAY the kernel may hold back a small packet until earlier data is
  // acknowledged, and that wait would show up in the latencies.
  int one = 1;
  ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ++opening_;
  c.phase = Phase::Connecting;
  if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return tcpReady(c);
  // EINPROGRESS is the normal case: loop() waits for POLLOUT and then asks the socket for the
  // result.
  if (errno != EINPROGRESS) failConnect(c);
}

// Ends an attempt that has not reached Open, and must be called just once for it, since it lowers
// opening_. Losses after that point are counted as dropped in loop() instead.
void Loadgen::failConnect(Conn& c) {
  // SSL_get_error looks at the thread's error queue, which all connections share. An entry left by
  // this one could make a harmless retry on another look fatal.
  ERR_clear_error();
  ++connectFailures_;
  --opening_;
  c.closed = true;
  c.ssl.reset();
  c.fd = Fd();
}

// Called once TCP is up, from begin() if connect() finished at once and otherwise from loop(). The
// CONNECT packet is only queued here; loop() writes it.
void Loadgen::tcpReady(Conn& c) {
  if (!ctx_) {
    --opening_;
    c.phase = Phase::Open;
    queue(c, connectPacket(o_, c.clientID));
    return;
  }
  c.ssl.reset(SSL_new(ctx_.get()));
  if (!c.ssl) return failConnect(c);
  SSL_set_fd(c.ssl.get(), c.fd.get());
  SSL_set_connect_state(c.ssl.get());
  // Has to come before the handshake starts, because the session is offered in the client's first
  // message. The broker may decline it, and a full handshake follows.
  if (c.session) SSL_set_session(c.ssl.get(), c.session.get());
  c.phase = Phase::Handshaking;
  stepHandshake(c);
}

// Called again each time the socket is ready until the handshake succeeds or fails. OpenSSL keeps
// the progress in between.
void Loadgen::stepHandshake(Conn& c) {
  int r = SSL_do_handshake(c.ssl.get());
  if (r == 1) {
    --opening_;
    // The first connections have no session to offer, so this counts reconnections after a storm.
    if (SSL_session_reused(c.ssl.get())) ++t_.resumed;
    c.phase = Phase::Open;
    queue(c, connectPacket(o_, c.clientID));
    return;
  }
  int e = SSL_get_error(c.ssl.get(), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    // Tells loop() which event to poll for. Waiting for the wrong one could stall the handshake or
    // spin on a socket that is always writable.
    c.handshakeWantsWrite = e == SSL_ERROR_WANT_WRITE;
    return;
  }
  failConnect(c);
}

// False means the connection is broken. True may still leave bytes in c.out when the socket is
// full; loop() then polls for POLLOUT and calls again.
bool Loadgen::flush(Conn& c) {
  while (!c.out.empty()) {
    long n;
    if (c.ssl) {
      int r = SSL_write(c.ssl.get(), c.out.data(), static_cast<int>(c.out.size()));
      if (r <= 0) {
        int e = SSL_get_error(c.ssl.get(), r);
        // TLS may need to read before it can write. That is no error, since loop() polls open
        // connections for input in any case.
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return true;
        return false;
      }
      n = r;
    } else {
      n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what has arrived, then hands each whole packet to handle(). An incomplete packet stays in
// c.in for the next call. Returns false when the peer has closed, on a read error, or when
// handle() rejects a packet.
bool Loadgen::readSome(Conn& c) {
  char buf[16384];
  for (;;) {
    long n;
    if (c.ssl) {
      int r = SSL_read(c.ssl.get(), buf, sizeof buf);
      if (r <= 0) {
        int e = SSL_get_error(c.ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
        return false;
      }
      n = r;
    } else {
      n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        return false;
      }
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    // A short read suggests that the input is used up, which saves a call that would only report
    // EAGAIN. If more is there, poll reports the socket again, and SSL_pending covers bytes held
    // by TLS.
    if (n < static_cast<long>(sizeof buf)) break;
  }
  std::size_t pos = 0;
  while (c.in.size() - pos >= 2) {
    // Decodes the length written as in frame(): 0xAC 0x02 gives 44 + (2 << 7) = 300. The bound pos
    // + 5 allows the four length bytes MQTT permits, and i ends on the first byte of the body.
    std::size_t len = 0, shift = 0, i = pos + 1;
    bool complete = false;
    for (; i < c.in.size() && i < pos + 5; ++i) {
      auto b = static_cast<std::uint8_t>(c.in[i]);
      len |= static_cast<std::size_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) { complete = true; ++i; break; }
    }
    if (!complete || c.in.size() - i < len) break;
    // The body is a view into c.in, so handle() and what it calls must not change c.in; replies go
    // to c.out.
    if (!handle(c, static_cast<std::uint8_t>(c.in[pos]), std::string_view(c.in).substr(i, len))) return false;
    pos = i + len;
  }
  // Removing all parsed packets in one go avoids shifting the rest of the buffer once per packet.
  c.in.erase(0, pos);
  if (c.in.capacity() > 65536 && c.in.empty()) c.in.shrink_to_fit();
  return true;
}

// Reads a big-endian 16-bit number, used for packet identifiers and for the topic length. Input
// that is too short gives 0, an identifier publishOne() does not use, so an acknowledgement
// without one is ignored.
unsigned idOf(std::string_view body) {
  if (body.size() < 2) return 0;
  return static_cast<unsigned>(static_cast<std::uint8_t>(body[0])) << 8 | static_cast<std::uint8_t>(body[1]);
}

// Acts on one packet and queues any reply for loop() to write. Returning false makes the caller
// drop the connection.
bool Loadgen::handle(Conn& c, std::uint8_t first, std::string_view body) {
  auto now = Clock::now();
  switch (first >> 4) {
    case kConnack:
      // The second byte is the return code, where 0 means accepted.
      if (body.size() < 2 || body[1] != 0) {
        ++t_.refused;
        return false;
      }
      c.connected = true;
      if (c.isSubscriber) {
        std::string sub;
        putU16(sub, 1);
        putString(sub, "#");
        sub.push_back(static_cast<char>(o_.qos));
        // The protocol requires the low bits 0x2 in SUBSCRIBE, and likewise in the PUBREL below.
        queue(c, frame(kSubscribe << 4 | 0x2, sub));
      }
      return true;
    case kSuback:
      c.subscribed = true;
      return true;
    case kPingresp:
      if (c.isPinger && c.pingSince) {
        t_.pingLatencies.push_back(std::chrono::duration<double, std::milli>(now - *c.pingSince).count());
        c.pingSince.reset();
      }
      return true;
    case kPublish: {  // a delivery to the subscriber
      ++t_.delivered;
      t_.lastEvent = now;
      int qos = (first >> 1) & 3;
      if (qos > 0 && body.size() >= 2) {
        // The body starts with a two-byte topic length and the topic, and the packet identifier
        // follows. For the 20-byte topic 350000000000000/data it is at offset 22.
        std::size_t topicLen = idOf(body);
        std::string ack;
        putU16(ack, idOf(body.substr(2 + topicLen)));
        queue(c, frame(static_cast<std::uint8_t>((qos == 1 ? kPuback : kPubrec) << 4), ack));
      }
      return true;
    }
    // The subscriber's side of QoS 2: PUBREC was sent for the delivery, the broker answers PUBREL,
    // and PUBCOMP closes the exchange.
    case kPubrel: {
      std::string ack;
      putU16(ack, idOf(body));
      queue(c, frame(kPubcomp << 4, ack));
      return true;
    }
    // The publisher's side of QoS 2. The message stays in flight until PUBCOMP, so its latency
    // covers both round trips.
    case kPubrec: {
      std::string rel;
      putU16(rel, idOf(body));
      queue(c, frame(kPubrel << 4 | 0x2, rel));
      return true;
    }
    case kPuback:
    case kPubcomp: {
      unsigned id = idOf(body);
      // A repeated or unknown acknowledgement stops here. Counting it would push inflightCount
      // below the real number and let more than a window out.
      if (id >= c.inflight.size() || !c.inflight[id]) return true;
      c.inflight[id] = false;
      --c.inflightCount;
      ++c.acked;
      ++t_.acked;
      t_.latencies.push_back(std::chrono::duration<double, std::milli>(now - c.inflightSince[id]).count());
      t_.lastEvent = now;
      // The freed place is refilled at once, not in a later pass, so the window stays full and the
      // broker's speed sets the rate.
      publishMore(c);
      return true;
    }
    default:
      return true;
  }
}

// Queues one message. Above QoS 0 the caller must have checked that inflightCount is below the
// window: with all identifiers taken, the search for a free one would not end.
void Loadgen::publishOne(Conn& c, Clock::time_point now) {
  const std::string topic = std::to_string(c.imei) + "/data";
  std::string body;
  putString(body, topic);
  std::uint8_t first = kPublish << 4 | static_cast<std::uint8_t>(o_.qos << 1);
  if (o_.qos > 0) {
    // Identifiers run from 1 to window and wrap, and ones still in flight are skipped. With a
    // window of 3, nextID 1 and message 1 unacknowledged, the search moves to 1 % 3 + 1 = 2, uses
    // it and leaves nextID at 3.
    const auto window = static_cast<unsigned>(o_.window);
    while (c.inflight[c.nextID]) c.nextID = c.nextID % window + 1;
    unsigned id = c.nextID;
    c.nextID = c.nextID % window + 1;
    putU16(body, id);
    c.inflight[id] = true;
    c.inflightSince[id] = now;
    ++c.inflightCount;
  }
  body += trackerPayload(c.imei, c.sent, o_.records);
  queue(c, frame(first, body));
  ++c.sent;
  ++t_.sent;
  c.lastSent = now;
}

// Sends as much as the mode and the window allow now, perhaps nothing. It is called after each
// acknowledgement and in each pass for open connections, so the guard has to reject every client
// that must not publish.
void Loadgen::publishMore(Conn& c) {
  if (!publishing_ || c.isSubscriber || c.imei == 0 || c.phase != Phase::Open || !c.connected) return;
  if (c.inflight.empty()) {
    // Packet ids cycle through 1..window: an id is free again once acknowledged,
    // and the tables stay as small as the window, so that starting thousands of
    // publishers costs no time in the measured run.
    c.inflight.resize(static_cast<std::size_t>(o_.window) + 1);
    // One slot more than the window, because identifiers start at 1 and slot 0 stays unused.
    c.inflightSince.resize(static_cast<std::size_t>(o_.window) + 1);
  }
  auto now = Clock::now();
  if (o_.interval > 0) {
    auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.interval));
    // A late pass catches up. With a 1 s interval, nextDue at 5 s and now at 7.5 s, three messages
    // go out and nextDue becomes 8 s, window permitting. Adding the step to nextDue rather than to
    // now keeps the schedule from drifting. Messages held back by a full window remain due.
    while (now >= c.nextDue && c.nextDue < runEnd_ && c.inflightCount < o_.window) {
      publishOne(c, now);
      c.nextDue += step;
    }
    return;
  }
  // QoS 0 has no acknowledgement to wait for: keep a window of unwritten bytes instead.
  while (c.sent < o_.messages && (o_.qos == 0 ? c.out.size() < 65536 : c.inflightCount < o_.window))
    publishOne(c, now);
}

// Holds once each connection is accepted or closed. Waiting for the subscriber's SUBACK keeps
// publishing from starting before its subscription is in place.
bool Loadgen::allConnected() const {
  for (auto& c : conns_)
    if (!c->closed && (!c->connected || (c->isSubscriber && !c->subscribed))) return false;
  return true;
}

bool Loadgen::stormConnected() const {
  for (auto* c : storming_)
    if (!c->closed && !c->connected) return false;
  return true;
}

// Ends the measured part of both publishing modes. Closed publishers are skipped, and their loss
// shows in the dropped count.
bool Loadgen::allAcked() const {
  bool sendDone = true;
  for (auto& c : conns_) {
    if (c->isSubscriber || c->isPinger || c->closed) continue;
    if (o_.interval > 0) {
      // Paced mode ends by time rather than by message count, and then waits for open windows and
      // unwritten bytes to clear.
      if (Clock::now() < runEnd_ || c->inflightCount > 0 || !c->out.empty()) sendDone = false;
      continue;
    }
    if (c->sent < o_.messages || c->inflightCount > 0 || !c->out.empty()) sendDone = false;
  }
  if (!sendDone) return false;
  // Paced mode leaves expectedDeliveries_ at 0, so there this holds as soon as sending is done.
  if (!o_.subscriber || t_.delivered >= expectedDeliveries_) return true;
  // QoS 0 deliveries may be dropped on the way: done once they have stopped coming.
  return o_.qos == 0 && Clock::now() - t_.lastEvent > kQuietPeriod;
}

// Each pass opens waiting connections, queues pings that are due, polls, and then steps every
// polled connection through connecting, handshake, reading, publishing and writing.
void Loadgen::loop(Clock::time_point deadline, bool (Loadgen::*done)() const) {
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  // Half the keepalive time leaves room for a late pass: with 60 s an otherwise silent client
  // pings after 30 s.
  const auto keepaliveGap = std::chrono::seconds(std::max(1, o_.keepalive / 2));
  const auto tick = std::chrono::milliseconds(o_.tickMs);
  while (!(this->*done)() && Clock::now() < deadline) {
    auto passStart = Clock::now();
    startConnects();
    auto now = Clock::now();
    for (auto& c : conns_) {
      if (c->closed || !c->connected) continue;
      if (c->isPinger) {
        // One ping is outstanding at a time, so a slow answer delays the next ping and pingSince
        // belongs to the PINGRESP that arrives.
        if (c->pingSince || !publishing_ || now - c->lastSent < std::chrono::milliseconds(o_.pingIntervalMs)) continue;
        c->pingSince = now;
      } else if (now - c->lastSent < keepaliveGap) {
        continue;
      }
      queue(*c, frame(kPingreq << 4, ""));
      c->lastSent = now;
    }
    // Rebuilt in each pass since phases and sockets change. Entry k of fds and entry k of polled
    // must describe the same connection.
    fds.clear();
    polled.clear();
    for (auto& c : conns_) {
      if (c->closed || c->phase == Phase::Waiting) continue;
      // POLLOUT is added only while bytes wait to be written. An idle socket is nearly always
      // writable, so asking every time would make poll return at once and keep the CPU busy.
      short events = POLLIN;
      if (c->phase == Phase::Connecting) events = POLLOUT;
      else if (c->phase == Phase::Handshaking) events = c->handshakeWantsWrite ? POLLOUT : POLLIN;
      else if (!c->out.empty()) events |= POLLOUT;
      fds.push_back({c->fd.get(), events, 0});
      polled.push_back(c.get());
    }
    if (fds.empty() && toStart_.empty()) return;
    // Waits until the deadline but at most 100 ms, because due messages, keepalives and done() are
    // checked between polls, not signalled by a socket. A deadline 40 ms away gives 40, one
    // already past gives 0.
    int wait = static_cast<int>(std::clamp<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count(), 0, 100));
    if (o_.pingIntervalMs > 0) wait = std::min(wait, o_.pingIntervalMs);
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) fail("poll failed");
    for (std::size_t k = 0; k < polled.size(); ++k) {
      Conn& c = *polled[k];
      const short revents = fds[k].revents;
      if (c.phase == Phase::Connecting) {
        if (!revents) continue;
        int error = 0;
        socklen_t len = sizeof error;
        // Readiness alone does not tell whether a non-blocking connect worked; SO_ERROR holds its
        // result.
        if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
          failConnect(c);
          continue;
        }
        tcpReady(c);
        // Without TLS the connection is Open by now, and falling through writes its CONNECT in
        // this same pass.
        if (c.phase != Phase::Open) continue;
      } else if (c.phase == Phase::Handshaking) {
        if (revents) stepHandshake(c);
        if (c.phase != Phase::Open) continue;
      }
      bool ok = true;
      // TLS may hold decrypted bytes of a record already read off the socket.
      if (revents & (POLLIN | POLLHUP | POLLERR) || (c.ssl && SSL_pending(c.ssl.get()) > 0)) ok = readSome(c);
      // Writing first empties c.out, whose size is what limits publishMore() at QoS 0. The second
      // flush sends the new messages without waiting for another poll.
      if (ok && !c.out.empty()) ok = flush(c);
      if (ok) publishMore(c), ok = flush(c);
      // Reading, writing and refused clients all end here. The TLS object goes before the socket
      // it uses.
      if (!ok) {
        c.closed = true;
        ++t_.dropped;
        c.ssl.reset();
        c.fd = Fd();
      }
    }
    auto spent = Clock::now() - passStart;
    // Sleeping out the tick lets more events gather per pass. With a 20 ms tick and 5 ms of work
    // it sleeps 15 ms, which also adds to the measured latencies.
    if (spent < tick) ::usleep(static_cast<useconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(tick - spent).count()));
  }
}

// Drops the first `storm` publishers' connections without a word, as trackers
// losing their network do, and opens them all again at once.
int Loadgen::stormReconnect(double& seconds, long& failed) {
  for (auto& c : conns_) {
    // With fewer live publishers than asked for, the list is simply shorter, so success is judged
    // against its size and not against o_.storm.
    if (static_cast<int>(storming_.size()) >= o_.storm) break;
    if (c->isSubscriber || c->isPinger || c->closed || !c->connected) continue;
    storming_.push_back(c.get());
  }
  for (auto* c : storming_) {
    if (o_.resume && c->ssl) {
      // Takes a reference of its own, so the session outlives the SSL object freed below. With TLS
      // 1.3 the tickets arrive after the handshake, which is why the session is fetched this late.
      c->session.reset(SSL_get1_session(c->ssl.get()));
      // Freed without a shutdown OpenSSL would mark the session unusable; a tracker
      // that lost its network keeps it.
      SSL_set_shutdown(c->ssl.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    c->ssl.reset();
    c->fd = Fd();
    // Must be cleared before loop() runs, or stormConnected() would hold at once and the storm
    // would measure nothing.
    c->connected = false;
    c->phase = Phase::Waiting;
    c->handshakeWantsWrite = false;
    c->in.clear();
    c->out.clear();
    // Acknowledgements for these messages will not come on a new connection. runPaced() has
    // already taken its in-flight count by now.
    std::fill(c->inflight.begin(), c->inflight.end(), false);
    c->inflightCount = 0;
  }
  const int failuresBefore = connectFailures_;
  const long droppedBefore = t_.dropped;
  const int concurrency = o_.connectConcurrency;
  // Raises the limit so that all trackers connect at once; with the default of 256, a storm of
  // 1000 would go in portions. The old value is restored after the loop.
  o_.connectConcurrency = std::max(concurrency, static_cast<int>(storming_.size()));
  auto start = Clock::now();
  for (auto* c : storming_) toStart_.push_back(c);
  // The storm gets a time limit of its own, counted from here: the --duration value, but at most
  // 120 s.
  auto deadline = std::min(start + std::chrono::seconds(120),
                           Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration)));
  loop(deadline, &Loadgen::stormConnected);
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o_.connectConcurrency = concurrency;
  // Both counters run on from earlier phases, so only the increase belongs to the storm.
  failed = (connectFailures_ - failuresBefore) + (t_.dropped - droppedBefore);
  int connected = 0;
  for (auto* c : storming_) connected += c->connected && !c->closed;
  return connected;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Creates the clients, waits until each is connected or has failed, then runs the chosen mode. The
// deadline covers connecting and publishing together. The return value is the exit status, 0 for
// success.
int Loadgen::run() {
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration));
  auto add = [&](long imei, bool subscriber, const std::string& id, bool pinger = false) {
    auto c = std::make_unique<Conn>();
    c->imei = imei;
    c->isSubscriber = subscriber;
    c->isPinger = pinger;
    c->clientID = id;
    // The raw pointer has to be taken before the move below empties c.
    toStart_.push_back(c.get());
    conns_.push_back(std::move(c));
  };
  if (o_.idle > 0) {
    for (int i = 0; i < o_.idle; ++i) add(0, false, "idle-" + std::to_string(i));
  } else {
    if (o_.subscriber) add(0, true, "loadgen-sub");
    if (o_.pingIntervalMs > 0) add(0, false, "loadgen-ping", true);
    for (int i = 0; i < o_.publishers; ++i) add(o_.imeiBase + i, false, std::to_string(o_.imeiBase + i));
  }
  loop(deadline, &Loadgen::allConnected);
  const int connectFailures = connectFailures_;
  long connected = 0;
  for (auto& c : conns_) connected += c->connected && !c->closed;
  auto connectSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  if (o_.idle > 0) {
    std::printf("{\"mode\":\"idle\",\"connected\":%ld,\"failed\":%d,\"refused\":%ld,\"connect_s\":%.3f}\n",
                connected, connectFailures, t_.refused, connectSeconds);
    // Output to a pipe is buffered, so without the flush a script waiting for this line would see
    // it only after the hold.
    std::fflush(stdout);
    // The hold cannot outlast --duration, so a long --hold needs a longer --duration too.
    auto holdUntil = std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(o_.hold)));
    loop(holdUntil, &Loadgen::never);
    long still = 0;
    for (auto& c : conns_) still += c->connected && !c->closed;
    std::printf("{\"mode\":\"idle-end\",\"connected\":%ld,\"dropped\":%ld}\n", still, t_.dropped);
    // The status tells whether connections were lost during the hold; ones that failed to open
    // show in the first line.
    return still == connected ? 0 : 1;
  }

  if (o_.interval > 0) return runPaced(deadline, connected, connectSeconds);

  expectedDeliveries_ = static_cast<long>(o_.publishers) * o_.messages;
  publishing_ = true;
  auto t0 = Clock::now();
  t_.lastEvent = t0;
  // Queues each publisher's first window. From then on acknowledgements and the passes of loop()
  // drive the sending.
  for (auto& c : conns_) publishMore(*c);
  loop(deadline, &Loadgen::allAcked);
  bool complete = connectFailures == 0 && t_.dropped == 0 && t_.refused == 0 && allAcked() &&
                  (!o_.subscriber || t_.delivered >= expectedDeliveries_);
  // Ending at the last event keeps the quiet period and the final poll wait out of the rate. QoS 0
  // without a subscriber has no such events, so the current time is used.
  auto end = o_.qos == 0 && !o_.subscriber ? Clock::now() : t_.lastEvent;
  // The lower bound avoids dividing by zero when nothing arrived after t0.
  double seconds = std::max(1e-9, std::chrono::duration<double>(end - t0).count());
  // Counts the strongest evidence each mode has: acknowledgements above QoS 0, deliveries at QoS 0
  // with a subscriber, and otherwise messages queued.
  long counted = o_.qos == 0 ? (o_.subscriber ? t_.delivered : t_.sent) : t_.acked;
  double p50 = percentile(t_.latencies, 0.50), p99 = percentile(t_.latencies, 0.99);
  double pingP50 = percentile(t_.pingLatencies, 0.50), pingP99 = percentile(t_.pingLatencies, 0.99);
  auto pings = static_cast<long>(t_.pingLatencies.size());
  std::printf(
      "{\"publishers\":%d,\"connected\":%ld,\"qos\":%d,\"window\":%d,\"messages\":%ld,\"sent\":%ld,"
      "\"acked\":%ld,\"delivered\":%ld,\"refused\":%ld,\"dropped\":%ld,\"connect_failures\":%d,"
      "\"complete\":%s,\"seconds\":%.4f,\"msgs_per_s\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
      "\"pings\":%ld,\"ping_p50_ms\":%.3f,\"ping_p99_ms\":%.3f}\n",
      o_.publishers, connected, o_.qos, o_.window, expectedDeliveries_, t_.sent, t_.acked, t_.delivered,
      t_.refused, t_.dropped, connectFailures, complete ? "true" : "false", seconds,
      static_cast<double>(counted) / seconds, p50, p99, pings, pingP50, pingP99);
  return complete ? 0 : 1;
}

int Loadgen::runPaced(Clock::time_point deadline, long connected, double connectSeconds) {
  const int connectFailures = connectFailures_;
  const long refusedAtConnect = t_.refused;
  std::printf("{\"mode\":\"connected\",\"connected\":%ld,\"failed\":%d,\"refused\":%ld,\"connect_s\":%.3f}\n",
              connected, connectFailures, refusedAtConnect, connectSeconds);
  std::fflush(stdout);

  // Publisher k of C starts k/C of an interval late, so the fleet is never in phase.
  auto t0 = Clock::now();
  auto step = std::chrono::duration<double>(o_.interval);
  runEnd_ = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.run));
  long k = 0, publishers = 0;
  for (auto& c : conns_) publishers += !c->isSubscriber && !c->isPinger;
  for (auto& c : conns_) {
    if (c->isSubscriber || c->isPinger) continue;
    // With 4 publishers and a 10 s interval the first messages are due at 0, 2.5, 5 and 7.5 s.
    c->nextDue = t0 + std::chrono::duration_cast<Clock::duration>(step * (static_cast<double>(k++) / static_cast<double>(std::max(1L, publishers))));
  }
  publishing_ = true;
  t_.lastEvent = t0;
  loop(deadline, &Loadgen::allAcked);
  // Reconnecting trackers must not publish, or the storm would add to the sent and acknowledged
  // counts of the run.
  publishing_ = false;
  // This and the in-flight sum are taken before the storm, which adds to dropped and clears the
  // windows.
  const long droppedInRun = t_.dropped;
  long inflight = 0;
  for (auto& c : conns_) inflight += c->closed ? 0 : c->inflightCount;

  double stormSeconds = 0;
  long stormFailed = 0;
  int stormConnected = 0;
  if (o_.storm > 0) stormConnected = stormReconnect(stormSeconds, stormFailed);

  double p50 = percentile(t_.latencies, 0.50), p99 = percentile(t_.latencies, 0.99);
  double maxLatency = t_.latencies.empty() ? 0 : *std::max_element(t_.latencies.begin(), t_.latencies.end());
  bool complete = connectFailures == 0 && droppedInRun == 0 && t_.refused == 0 && inflight == 0 &&
                  t_.acked == t_.sent && stormConnected == static_cast<int>(storming_.size());
  std::printf(
      "{\"mode\":\"paced\",\"publishers\":%ld,\"connected\":%ld,\"connect_failures\":%d,\"refused\":%ld,"
      "\"dropped\":%ld,\"connect_s\":%.3f,\"interval_s\":%.3f,\"run_s\":%.3f,\"sent\":%ld,\"acked\":%ld,"
      "\"unacked\":%ld,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"storm\":%zu,"
      "\"storm_connected\":%d,\"storm_failed\":%ld,\"storm_s\":%.3f,\"storm_resumed\":%ld,\"complete\":%s}\n",
      publishers, connected, connectFailures, t_.refused, droppedInRun, connectSeconds, o_.interval, o_.run, t_.sent,
      t_.acked, inflight, p50, p99, maxLatency, storming_.size(), stormConnected, stormFailed, stormSeconds,
      t_.resumed, complete ? "true" : "false");
  return complete ? 0 : 1;
}

Options parse(int argc, char** argv) {
  Options o;
  // Takes i by reference and moves it to the option's value, so the main loop continues behind it.
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) fail(std::string("missing value for ") + argv[i]);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--host") o.host = value(i);
    else if (a == "--port") o.port = std::stoi(value(i));
    else if (a == "--publishers") o.publishers = std::stoi(value(i));
    else if (a == "--messages") o.messages = std::stol(value(i));
    else if (a == "--qos") o.qos = std::stoi(value(i));
    else if (a == "--window") o.window = std::stoi(value(i));
    else if (a == "--records") o.records = std::stoi(value(i));
    else if (a == "--subscriber") o.subscriber = true;
    else if (a == "--duration") o.duration = std::stod(value(i));
    else if (a == "--username") o.username = value(i);
    else if (a == "--password") o.password = value(i);
    else if (a == "--tls") o.tls = true;
    else if (a == "--ca") o.ca = value(i);
    else if (a == "--cert") o.cert = value(i);
    else if (a == "--key") o.key = value(i);
    else if (a == "--idle") o.idle = std::stoi(value(i));
    else if (a == "--hold") o.hold = std::stod(value(i));
    else if (a == "--keepalive") o.keepalive = std::stoi(value(i));
    else if (a == "--ping-interval-ms") o.pingIntervalMs = std::stoi(value(i));
    else if (a == "--imei-base") o.imeiBase = std::stol(value(i));
    else if (a == "--connect-concurrency") o.connectConcurrency = std::stoi(value(i));
    else if (a == "--interval") o.interval = std::stod(value(i));
    else if (a == "--run") o.run = std::stod(value(i));
    else if (a == "--storm") o.storm = std::stoi(value(i));
    else if (a == "--tick-ms") o.tickMs = std::stoi(value(i));
    else if (a == "--resume") o.resume = true;
    else fail("unknown option " + std::string(a));
  }
  if (o.qos < 0 || o.qos > 2) fail("--qos must be 0, 1 or 2");
  // Packet identifiers are 16-bit and 0 is not allowed, which leaves 65535 of them.
  if (o.window < 1 || o.window > 65535) fail("--window must be 1..65535");
  if (o.publishers < 1 && o.idle == 0) fail("--publishers must be at least 1");
  if (o.connectConcurrency < 1) fail("--connect-concurrency must be at least 1");
  if (o.interval < 0 || (o.interval > 0 && o.run <= 0)) fail("--interval needs a positive --run");
  if (o.storm < 0 || o.tickMs < 0) fail("--storm and --tick-ms must not be negative");
  return o;
}

}  // namespace

// SIGPIPE has to be ignored before any connection opens. Plain sends pass MSG_NOSIGNAL, but
// OpenSSL writes to the socket itself, and a peer that has closed would otherwise end the process
// instead of giving an error for flush() to report.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return Loadgen(parse(argc, argv)).run();
}
