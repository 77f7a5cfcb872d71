#pragma once

// A PostgreSQL server of the test's own: initdb and pg_ctl of the installed
// PostgreSQL in a temporary directory, on a free loopback port, with its
// socket in that directory; stopped and removed when the test program ends.
// Run as the `postgres` account when the tests run as root (initdb refuses
// root), as the test's own account otherwise. A fresh database per test.

#include <libpq-fe.h>

#include <csignal>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace rovelog::testing {

class PgServer {
 public:
  // The server of this test program, started on first use; nullptr when the
  // PostgreSQL programs are not installed (`why` says so).
  static PgServer* shared(std::string* why);

  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // A new empty database; its connection URI.
  std::string freshDatabase();
  int port() const { return port_; }
  const std::string& binDir() const { return binDir_; }
  // Stops and starts the server (same data, same port), for tests of a
  // store that loses its server for a while.
  void stop();
  void start();
  // Stops and continues the server's processes (SIGSTOP, SIGCONT): a server
  // that takes connections but answers nothing.
  void pause() { signalProcesses(SIGSTOP); }
  void resume() { signalProcesses(SIGCONT); }

 private:
  PgServer() = default;
  static std::unique_ptr<PgServer> launch(std::string* why);
  // Runs a PostgreSQL program as the server's account; its exit status.
  int runAs(const std::string& command) const;
  // The postmaster and its children.
  void signalProcesses(int sig) const;

  std::string binDir_;
  std::string dir_;  // the temporary directory: data/, the socket, the log
  std::string asUser_;  // "runuser -u postgres -- " or empty
  int port_ = 0;
  int databases_ = 0;
  bool running_ = false;
};

// A connection of its own through libpq directly, so checks do not go
// through the code under test. Values come back as text, NULL as "NULL".
class PgPeer {
 public:
  explicit PgPeer(const std::string& uri);
  using Rows = std::vector<std::vector<std::string>>;
  Rows query(const std::string& sql);
  void exec(const std::string& sql) { static_cast<void>(query(sql)); }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
};

}  // namespace rovelog::testing
