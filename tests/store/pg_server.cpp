#include "store/pg_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>

namespace rovelog::testing {
namespace {

namespace fs = std::filesystem;

// The bin directory of the newest PostgreSQL installed the Debian way
// (/usr/lib/postgresql/<version>/bin); empty when there is none.
std::string findBinDir() {
  std::error_code ec;
  int best = -1;
  std::string found;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string version = entry.path().filename().string();
    const int number = std::atoi(version.c_str());
    const fs::path bin = entry.path() / "bin";
    if (number > best && fs::exists(bin / "initdb", ec) && fs::exists(bin / "pg_ctl", ec)) {
      best = number;
      found = bin.string();
    }
  }
  return found;
}

// A port that was free a moment ago (the kernel's pick for port 0).
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

PgServer* PgServer::shared(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<PgServer> server;
  static std::string reason;
  std::call_once(once, [] { server = launch(&reason); });
  if (why) *why = reason;
  return server.get();
}

std::unique_ptr<PgServer> PgServer::launch(std::string* why) {
  std::unique_ptr<PgServer> server(new PgServer());
  server->binDir_ = findBinDir();
  if (server->binDir_.empty()) {
    *why = "PostgreSQL ist nicht installiert (kein /usr/lib/postgresql/*/bin/initdb): Debian-Paket postgresql";
    return nullptr;
  }
  std::string pattern = (fs::temp_directory_path() / "rovelog-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  server->dir_ = pattern;
  if (::geteuid() == 0) {
    server->asUser_ = "runuser -u postgres -- ";
    if (std::system(("chown postgres: " + server->dir_).c_str()) != 0)
      throw std::runtime_error("chown of the server's directory failed");
  }
  const std::string init = server->binDir_ + "/initdb -D " + server->dir_ +
                           "/data -U rovelog -A trust -E UTF8 --locale=C --no-sync >" + server->dir_ +
                           "/initdb.log 2>&1";
  if (server->runAs(init) != 0) throw std::runtime_error("initdb failed, see " + server->dir_ + "/initdb.log");
  server->start();
  return server;
}

int PgServer::runAs(const std::string& command) const {
  // From the server's own directory: the test's may be closed to its account.
  const int status = std::system((asUser_ + "sh -c 'cd " + dir_ + " && " + command + "'").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PgServer::start() {
  // The port may be taken between its pick and the server's start: a few tries.
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    if (port_ == 0 || attempt > 0) port_ = freeLoopbackPort();
    const std::string options = "-c port=" + std::to_string(port_) +
                                " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir_ +
                                " -c fsync=on -c max_connections=200";
    const std::string command = binDir_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 60 -o \"" +
                                options + "\" start >/dev/null";
    running_ = runAs(command) == 0;
  }
  if (!running_) throw std::runtime_error("pg_ctl start failed, see " + dir_ + "/server.log");
}

void PgServer::stop() {
  if (!running_) return;
  runAs(binDir_ + "/pg_ctl -D " + dir_ + "/data -m fast -w -t 60 stop >/dev/null");
  running_ = false;
}

void PgServer::signalProcesses(int sig) const {
  std::ifstream pidFile(dir_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return;
  std::vector<pid_t> pids{postmaster};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the fields after the last ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == postmaster) pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  // Children first on stopping, the postmaster first on continuing.
  if (sig == SIGSTOP) std::reverse(pids.begin(), pids.end());
  for (const pid_t pid : pids) ::kill(pid, sig);
}

PgServer::~PgServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string PgServer::freshDatabase() {
  const std::string name = "rovelog_test_" + std::to_string(++databases_);
  PgPeer admin("postgresql://rovelog@127.0.0.1:" + std::to_string(port_) + "/postgres");
  admin.exec("CREATE DATABASE " + name);
  return "postgresql://rovelog@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

PgPeer::PgPeer(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
  if (PQstatus(conn_.get()) != CONNECTION_OK)
    throw std::runtime_error("peer connection failed: " + std::string(PQerrorMessage(conn_.get())));
  PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
}

PgPeer::Rows PgPeer::query(const std::string& sql) {
  Rows rows;
  PGresult* r = PQexec(conn_.get(), sql.c_str());
  const auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < PQnfields(r); ++c) row.emplace_back(PQgetisnull(r, i, c) ? "NULL" : PQgetvalue(r, i, c));
    }
  }
  PQclear(r);
  return rows;
}

}  // namespace rovelog::testing
