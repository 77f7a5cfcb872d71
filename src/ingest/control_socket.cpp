/*
 * Runs a local command endpoint on a Unix domain socket. open binds and publishes the socket and
 * starts the acceptor thread; acceptLoop checks the peer and gives an admitted connection its own
 * thread running serve, which reads one JSON line, submits the command and polls the store for its
 * answer. The threads share State: the client list is under its mutex, and the stopping flag ends
 * both loops. stop sets that flag, joins the acceptor and then the clients, so the CommandService
 * and logger handed to open must live until it returns.
 */
#include "ingest/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/json_write.hpp"
#include "base/unique_fd.hpp"
#include "ingest/command_service.hpp"
#include "tracker/imei.hpp"

namespace rovelog {
namespace {

constexpr auto kAcceptPoll = std::chrono::milliseconds(200);
constexpr auto kAnswerPoll = std::chrono::milliseconds(200);
constexpr int kRequestTimeoutSeconds = 5;

std::string errnoText() { return std::strerror(errno); }

// False where the path would leave no room for the terminating zero that the memset supplies. With
// the 108 bytes sun_path has on Linux, 107 characters fit and 108 do not.
bool fillAddress(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Whether a serve answers at `path` now.
bool answered(const std::string& path) {
  sockaddr_un addr{};
  if (!fillAddress(addr, path)) return false;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Goes on after partial sends: if 30 of 50 bytes go out, the next send starts at byte 30.
// MSG_NOSIGNAL turns a peer that has hung up into an error return instead of a SIGPIPE; the rest
// of the line is then dropped.
void writeLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string errorLine(std::string_view message) {
  std::string out = "{\"error\":";
  base::json::appendString(out, message);
  out += '}';
  return out;
}

std::string commandLine(const StoredCommand& cmd) {
  std::string out = "{\"id\":" + std::to_string(cmd.id) + ",\"state\":";
  base::json::appendString(out, cmd.state);
  if (cmd.answer) {
    out += ",\"answer\":";
    base::json::appendString(out, *cmd.answer);
  }
  out += '}';
  return out;
}

std::string userName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

struct ControlSocket::State {
  std::string path;
  base::UniqueFd listening;
  CommandService& commands;
  base::Logger& log;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  struct Client {
    std::thread thread;
    // Shared with the client's thread, which sets it as its last step, so that reapLocked never
    // waits on a request still running.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Client> clients;
  std::once_flag stopOnce;

  State(std::string p, base::UniqueFd fd, CommandService& c, base::Logger& l)
      : path(std::move(p)), listening(std::move(fd)), commands(c), log(l) {}

  void acceptLoop();
  void serve(int fd, uid_t uid);
  // Joins the clients that have ended; under `mutex`.
  void reapLocked();
};

void ControlSocket::State::reapLocked() {
  for (auto it = clients.begin(); it != clients.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlSocket::State::acceptLoop() {
  while (!stopping) {
    pollfd p{listening.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kAcceptPoll.count()));
    if (ready <= 0) continue;
    base::UniqueFd conn(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel supplies these credentials, not the request. A failed lookup is refused like a
    // foreign user.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      log.warn("Steuer-Socket: Verbindung eines anderen Benutzers abgewiesen",
               {{"uid", static_cast<std::int64_t>(peer.uid)}});
      writeLine(conn.get(), errorLine("Zugriff verweigert: nur der Benutzer von serve darf Befehle senden"));
      continue;
    }
    std::lock_guard lock(mutex);
    // Ended clients leave the list first, otherwise they would still count against
    // kMaxControlClients.
    reapLocked();
    if (static_cast<int>(clients.size()) >= kMaxControlClients) {
      writeLine(conn.get(), errorLine("zu viele gleichzeitige Anfragen, bitte später erneut versuchen"));
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The lambda owns the descriptor, which is closed when the thread's function object is
    // destroyed. The raw this stays valid because stop joins the clients before state_ is let go.
    clients.push_back(Client{std::thread([this, owned = std::move(conn), uid = peer.uid, done] {
                               serve(owned.get(), uid);
                               done->store(true);
                             }),
                             done});
  }
}

void ControlSocket::State::serve(int fd, uid_t uid) {
  // Applies to each recv: a client silent for five seconds makes it fail, which ends the read loop
  // and leads to the incomplete-request reply.
  timeval timeout{kRequestTimeoutSeconds, 0};
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
  std::string request;
  char buffer[1024];
  // The string may overshoot the limit by part of a buffer, so the check of end below decides: a
  // newline at index 4096 is accepted, one at 4097 is not.
  while (request.find('\n') == std::string::npos && request.size() <= kMaxControlRequestBytes) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = request.find('\n');
  if (end == std::string::npos || end > kMaxControlRequestBytes) {
    writeLine(fd, errorLine("Anfrage unvollständig oder zu lang"));
    return;
  }
  request.resize(end);
  auto doc = base::json::Document::parse(request);
  if (!doc || !doc->root().isObject()) {
    writeLine(fd, errorLine("Anfrage ist kein JSON-Objekt"));
    return;
  }
  const auto imei = doc->root().find("imei");
  const auto text = doc->root().find("text");
  const auto wait = doc->root().find("wait");
  if (!imei || !imei->isString() || !text || !text->isString() || (wait && !wait->isInteger())) {
    writeLine(fd, errorLine("Anfrage braucht imei, text und wait"));
    return;
  }
  const std::string device = imei->string();
  if (!isIMEI(device)) {
    writeLine(fd, errorLine("ungültige IMEI: " + device));
    return;
  }
  // Clamped to 0 through kMaxControlWaitSeconds: -5 becomes 0 and 7200 becomes 3600. With 0 the
  // loop below is not entered and the reply carries the state as submitted.
  std::int64_t seconds = wait ? wait->int64().value_or(0) : 0;
  if (seconds < 0) seconds = 0;
  if (seconds > kMaxControlWaitSeconds) seconds = kMaxControlWaitSeconds;

  auto submitted = commands.submit(device, text->string(), "cli:" + userName(uid));
  if (!submitted) {
    writeLine(fd, errorLine(submitted.error().message));
    return;
  }
  StoredCommand cmd = std::move(*submitted);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (cmd.state != kCommandAnswered && cmd.state != kCommandExpired && !stopping &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kAnswerPoll);
    auto now = commands.store().CommandByID(cmd.id);
    // A failed read or a missing command keeps the last known state, and polling goes on to the
    // deadline.
    if (now && *now) cmd = std::move(**now);
  }
  writeLine(fd, commandLine(cmd));
}

base::Result<std::unique_ptr<ControlSocket>> ControlSocket::open(const std::string& path, CommandService& commands,
                                                                 base::Logger& log) {
  sockaddr_un addr{};
  const std::string temporary = path + ".neu";
  // Checking the name with its four-character suffix covers the shorter real path too.
  if (!fillAddress(addr, temporary)) return base::fail("Pfad des Steuer-Sockets zu lang: " + path);
  // With PostgreSQL the socket's folder is the certificate directory, which
  // a server without TLS need not have made.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return base::fail("Ordner des Steuer-Sockets " + folder + ": " + errnoText());
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link here is refused like a file.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::fail("an der Stelle des Steuer-Sockets liegt eine Datei: " + path);
    if (answered(path)) return base::fail("ein anderer serve nimmt dort schon Befehle an: " + path);
  }
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::fail("Steuer-Socket: " + errnoText());
  // A leftover temporary socket would make bind fail with EADDRINUSE.
  static_cast<void>(::unlink(temporary.c_str()));
  // Bound under a temporary name and made private before it takes the real
  // one, so that no other user ever finds it open.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail("Steuer-Socket " + temporary + ": " + errnoText());
  // Listening comes before the rename, so the socket can take connections from the moment path
  // names it; rename replaces a stale socket in one step.
  if (::chmod(temporary.c_str(), 0600) != 0 || ::listen(fd.get(), kMaxControlClients) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may change errno.
    std::string why = errnoText();
    static_cast<void>(::unlink(temporary.c_str()));
    return base::fail("Steuer-Socket " + path + ": " + why);
  }
  auto state = std::make_shared<State>(path, std::move(fd), commands, log);
  state->acceptor = std::thread([state] { state->acceptLoop(); });
  return std::unique_ptr<ControlSocket>(new ControlSocket(state));
}

ControlSocket::~ControlSocket() { stop(); }

void ControlSocket::stop() {
  std::call_once(state_->stopOnce, [this] {
    state_->stopping = true;
    // The acceptor goes first: once it is joined no client can be added, so the list below is
    // final. Client threads do not take mutex, so joining them while holding it cannot deadlock.
    if (state_->acceptor.joinable()) state_->acceptor.join();
    std::lock_guard lock(state_->mutex);
    for (auto& c : state_->clients) c.thread.join();
    state_->clients.clear();
    static_cast<void>(::unlink(state_->path.c_str()));
  });
}

}  // namespace rovelog
