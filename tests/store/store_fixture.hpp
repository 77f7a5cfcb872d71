#pragma once

// Helpers for tests against real database files: a temporary directory that
// disappears with the test, and a second, independent connection that reads
// or changes the file with plain SQL; a forked child for the cases that need
// a process of their own (another user, a file size limit).

#include <grp.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"

namespace rovelog::testing {

// Upper-case hex digits, as SQLite's hex() writes them.
inline std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// The bytes of a Codec 8 Extended payload in its bare form (codec id to the
// second count), written out here field by field.
inline std::string codec8ExtendedRecord() {
  std::string out;
  const auto put = [&out](std::uint64_t value, int width) {
    for (int i = width; i > 0; --i) out += static_cast<char>(value >> (8 * (i - 1)) & 0xFF);
  };
  put(0x8E, 1);
  put(1, 1);                  // records
  put(1700000000000, 8);      // ts
  put(1, 1);                  // priority
  put(252796520, 4);          // longitude × 10^7
  put(546871570, 4);          // latitude × 10^7
  put(112, 2);                // altitude
  put(271, 2);                // angle
  put(12, 1);                 // satellites
  put(43, 2);                 // speed
  put(0, 2);                  // event id
  put(7, 2);                  // IO elements in all
  put(1, 2), put(32, 2), put(0xD8, 1);                                     // signed in the IO table: -40
  put(1, 2), put(66, 2), put(12850, 2);                                    // unsigned
  put(1, 2), put(9999, 2), put(0x80000000, 4);                             // unknown id: unsigned
  put(2, 2), put(11, 2), put(~0ULL, 8), put(19, 2), put(1ULL << 63, 8);   // past INT64_MAX; signed minimum
  put(2, 2), put(385, 2), put(4, 2), out += std::string("\x0a\xb0\x00\xff", 4), put(331, 2), put(0, 2);
  put(1, 1);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rovelog-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The one value of a query's rows (one row of one column), as text; a test
// failure where there is not exactly one.
inline std::string onlyValue(const std::vector<std::vector<std::string>>& rows, const std::string& sql) {
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << sql << ": not one value";
    return {};
  }
  return rows[0][0];
}

// A connection of its own on the file, through the C API directly, so checks do
// not go through the code under test. Values come back as text, NULL as "NULL".
class Peer {
 public:
  explicit Peer(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("peer open failed: " + path);
    sqlite3_busy_timeout(raw, 5000);
  }

  using Rows = std::vector<std::vector<std::string>>;

  Rows query(const std::string& sql) {
    Rows rows;
    char* err = nullptr;
    const int rc = sqlite3_exec(
        db_.get(), sql.c_str(),
        [](void* out, int n, char** values, char**) {
          auto& r = static_cast<Rows*>(out)->emplace_back();
          for (int i = 0; i < n; ++i) r.emplace_back(values[i] ? values[i] : "NULL");
          return 0;
        },
        &rows, &err);
    std::unique_ptr<char, decltype(&sqlite3_free)> owned(err, &sqlite3_free);
    if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << (err ? err : "?");
    return rows;
  }

  // The single value of a one-row, one-column query.
  std::string value(const std::string& sql) { return onlyValue(query(sql), sql); }

  void exec(const std::string& sql) { static_cast<void>(query(sql)); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// A record with every field set and three IO values.
inline Record fullRecord() {
  Record r;
  r.TS = 1'700'000'000'123;
  r.Lat = 52.520008;
  r.Lon = 13.404954;
  r.Alt = 34.5;
  r.Angle = 270;
  r.Speed = 48.5;
  r.Sats = 11;
  r.Event = 239;
  r.Priority = 1;
  r.IO = {{"16", "123456"}, {"239", "1"}, {"pwr", "12.5"}};
  return r;
}

// The sqlite3 shell's answer to `sql` on the file, its errors included.
inline std::string shellAnswer(const std::string& path, const std::string& sql) {
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string command = "sqlite3 " + quoted(path) + " " + quoted(sql) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

// What a child reported, one "key=value" per line, and how it ended.
struct ChildOutcome {
  std::map<std::string, std::string> report;
  int exitStatus = -1;  // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if one did
};

// Runs `work` in a forked child. Whatever it puts into the report comes back
// to the parent, where the test judges it; a crash shows as the signal.
inline ChildOutcome runInChild(const std::function<void(std::map<std::string, std::string>&)>& work) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    std::map<std::string, std::string> report;
    int status = 0;
    try {
      work(report);
    } catch (const std::exception& e) {
      report["exception"] = e.what();
      status = 1;
    }
    std::string text;
    for (const auto& [key, value] : report) text += key + "=" + value + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(status);  // no atexit handlers or test framework teardown in the child
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ChildOutcome outcome;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    outcome.report[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  if (WIFEXITED(wstatus)) outcome.exitStatus = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
  return outcome;
}

// The unprivileged account of Debian ("nobody", group "nogroup").
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// In a child: gives up root for the nobody account, so that file modes bind
// it. A process that is not root keeps its own account, which modes bind
// already. False when the switch failed.
inline bool dropRootPrivileges() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(kNobodyGid) == 0 && setuid(kNobodyUid) == 0 && geteuid() == kNobodyUid;
}

// "code message" of a failed result, "ok" of a successful one.
template <class R>
std::string outcomeOf(const R& result) {
  if (result) return "ok";
  return std::to_string(result.error().code) + " " + result.error().message;
}

inline std::shared_ptr<Store> openOrFail(const std::string& path) {
  auto store = OpenStore(path);
  if (!store) throw std::runtime_error("OpenStore failed: " + store.error().message);
  return *store;
}

}  // namespace rovelog::testing
