#include "store/sqlite/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <thread>

#include "base/unique_fd.hpp"
#include "store/sqlite/sqlite.hpp"

namespace rovelog {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

base::Error sqliteError(std::string_view what, sqlite3* db, int rc) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error::wrap(std::move(msg), base::Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc),
                                                       std::string(sqlite::kErrorDomain), rc));
}

base::Error systemError(std::string_view what, const std::string& path, int err) {
  std::string msg(what);
  msg += " ";
  msg += path;
  return base::errnoError(err, msg);
}

// The folder of `path` ("." for a bare name) and the name in it.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The temporary file beside the target and everything SQLite may have put
// next to it; removed unless release() was called.
class TempCopy {
 public:
  explicit TempCopy(std::string path) : path_(std::move(path)) {}
  ~TempCopy() {
    if (path_.empty()) return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
  }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// rename() that fails with EEXIST instead of replacing an existing target;
// link() and unlink() where the file system has no RENAME_NOREPLACE.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

base::Result<BackupResult> backupDatabase(const std::string& source, const std::string& target,
                                          const BackupOptions& options) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return base::fail("Ziel existiert bereits: " + target);
  if (errno != ENOENT) return base::fail(systemError("Ziel nicht nutzbar:", target, errno));
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::fail("Datenbank nicht gefunden: " + source);
    return base::fail(systemError("Datenbank nicht lesbar:", source, errno));
  }

  // The source, read-only, in one read transaction from here to the end.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(source.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle src(raw);
  if (rc != SQLITE_OK) return base::fail(sqliteError("Datenbank konnte nicht geöffnet werden", raw, rc));
  sqlite3_busy_timeout(src.get(), static_cast<int>(options.busyLimit.count()));
  rc = sqlite3_exec(src.get(), "BEGIN; SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::fail(sqliteError("Datenbank konnte nicht gelesen werden", src.get(), rc));

  // The temporary file: created here, so that its mode is 0600 whatever the umask.
  const auto [folder, name] = splitPath(target);
  std::string pattern = folder + "/." + name + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkstemp(pattern.data()));
  if (!fd.valid()) return base::fail(systemError("temporäre Datei konnte nicht angelegt werden in", folder, errno));
  TempCopy temp(pattern);
  if (::fchmod(fd.get(), 0600) != 0) return base::fail(systemError("chmod", temp.path(), errno));

  raw = nullptr;
  rc = sqlite3_open_v2(temp.path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle dest(raw);
  if (rc != SQLITE_OK) return base::fail(sqliteError("Kopie konnte nicht angelegt werden", raw, rc));
  // The file is flushed once at the end and thrown away on any failure, so
  // the copy needs neither a journal nor flushes of its own.
  sqlite3_exec(dest.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);

  sqlite3_backup* backup = sqlite3_backup_init(dest.get(), "main", src.get(), "main");
  if (backup == nullptr) return base::fail(sqliteError("Sicherung konnte nicht beginnen", dest.get(), SQLITE_ERROR));
  const auto busySince = std::chrono::steady_clock::now();
  auto busyStart = busySince;
  bool busy = false;
  for (;;) {
    rc = sqlite3_backup_step(backup, options.pagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      busy = false;
      std::this_thread::sleep_for(options.pause);
      continue;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      const auto now = std::chrono::steady_clock::now();
      if (!busy) busyStart = now;
      busy = true;
      if (now - busyStart < options.busyLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    break;
  }
  BackupResult result;
  result.pages = sqlite3_backup_pagecount(backup);
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    // The step's own code says what failed; its message sits on whichever
    // connection it came from.
    const char* text = sqlite3_errstr(rc);
    if (sqlite3_errcode(dest.get()) == rc) text = sqlite3_errmsg(dest.get());
    if (sqlite3_errcode(src.get()) == rc) text = sqlite3_errmsg(src.get());
    return base::fail(base::Error::wrap(std::string("Sicherung fehlgeschlagen: ") + text,
                                        base::Error(text, std::string(sqlite::kErrorDomain), rc)));
  }
  if (finished != SQLITE_OK) return base::fail(sqliteError("Sicherung fehlgeschlagen", dest.get(), finished));
  rc = sqlite3_close(dest.release());
  if (rc != SQLITE_OK) return base::fail(sqliteError("Kopie konnte nicht geschlossen werden", nullptr, rc));
  sqlite3_exec(src.get(), "COMMIT", nullptr, nullptr, nullptr);
  src.reset();

  if (::fsync(fd.get()) != 0) return base::fail(systemError("fsync", temp.path(), errno));
  if (::fstat(fd.get(), &st) == 0) result.bytes = st.st_size;
  fd.reset();
  if (const int err = renameNoReplace(temp.path(), target); err != 0) {
    if (err == EEXIST) return base::fail("Ziel existiert bereits: " + target);
    return base::fail(systemError("Umbenennen nach", target, err));
  }
  temp.release();
  // The new name is on disk only once its folder is.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return result;
}

}  // namespace rovelog
