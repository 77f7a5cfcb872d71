// The store when the file system says no: a file it may not write and a disk
// that is full. Each case runs in a child process of its own (another user, a
// file size limit); the parent judges the file afterwards with connections
// that have nothing to do with the store.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using testing::ChildOutcome;
using testing::outcomeOf;
using testing::Peer;
using testing::TempDir;
using testing::shellAnswer;
using Report = std::map<std::string, std::string>;

Record recordWithIO(std::int64_t ts, int ioValues) {
  Record r;
  r.TS = ts;
  r.Lat = 54.687157;
  r.Lon = 25.279652;
  r.Speed = 43;
  for (int k = 0; k < ioValues; ++k) r.IO[std::to_string(200 + k)] = std::to_string(k * 1000 + 7);
  return r;
}

void expectCleanExit(const ChildOutcome& child) {
  EXPECT_EQ(child.signal, 0) << "the child was killed by a signal";
  EXPECT_EQ(child.exitStatus, 0);
  const auto exception = child.report.find("exception");
  EXPECT_EQ(exception, child.report.end()) << exception->second;
}

// The path of a database in a directory of its own below `dir` that the
// child, as nobody where the tests run as root, may write.
std::string nobodysDatabase(const TempDir& dir) {
  const std::filesystem::path home = dir.path() / "nobody";
  std::filesystem::create_directory(home);
  if (geteuid() == 0) {
    EXPECT_EQ(chown(home.c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
    EXPECT_EQ(chmod(dir.path().c_str(), 0711), 0);  // nobody may pass through to its directory
  }
  return (home / "rovelog.db").string();
}

// A database file without write permission, opened by an account that file
// modes bind (root is swapped for nobody in the child): the store opens it
// for reading, every write fails with SQLite's read-only error, and the file
// keeps exactly what it held.
TEST(StoreFaults, ReadOnlyFileServesReadsAndRefusesWrites) {
  TempDir dir;
  const std::string path = nobodysDatabase(dir);

  const ChildOutcome child = testing::runInChild([&](Report& report) {
    if (!testing::dropRootPrivileges()) throw std::runtime_error("could not switch to nobody");
    {
      auto store = testing::openOrFail(path);
      report["first.raw"] = outcomeOf(store->SaveRaw("1/t", "1", "kept"));
    }
    if (chmod(path.c_str(), 0444) != 0) throw std::runtime_error("chmod failed");
    auto opened = OpenStore(path);
    report["open"] = outcomeOf(opened);
    if (!opened) return;
    Store& store = **opened;
    report["raw"] = outcomeOf(store.SaveRaw("1/t", "1", "refused"));
    report["record"] = outcomeOf(store.SaveRecord(1, "1", recordWithIO(1, 3)));
    report["mark"] = outcomeOf(store.MarkParsed(1));
    const auto count = store.CountMessages("");
    report["count"] = count ? std::to_string(*count) : outcomeOf(count);
    const auto payload = store.MessagePayload(1);
    report["payload"] = payload && *payload ? **payload : outcomeOf(payload);
  });
  expectCleanExit(child);
  const std::string readOnly = std::to_string(SQLITE_READONLY) + " attempt to write a readonly database";
  const Report expected = {
      {"first.raw", "ok"}, {"open", "ok"},   {"raw", readOnly},     {"record", readOnly},
      {"mark", readOnly},  {"count", "1"}, {"payload", "kept"},
  };
  EXPECT_EQ(child.report, expected);

  Peer peer(path);
  EXPECT_EQ(peer.query("SELECT payload, parsed FROM raw_messages"), (Peer::Rows{{"kept", "0"}}));
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM records"), "0");
}

// A database made before accounts existed, without write permission: the
// store opens it for its reads all the same (dump and export of an archived
// file), and only the account calls fail, with SQLite's own text.
TEST(StoreFaults, ReadOnlyFileOfAnOlderSchemaOpensWithoutAccounts) {
  TempDir dir;
  const std::string path = nobodysDatabase(dir);

  const ChildOutcome child = testing::runInChild([&](Report& report) {
    if (!testing::dropRootPrivileges()) throw std::runtime_error("could not switch to nobody");
    {
      auto store = testing::openOrFail(path);
      report["first.raw"] = outcomeOf(store->SaveRaw("1/t", "1", "kept"));
    }
    {
      Peer older(path);
      older.exec("DROP TABLE login_sessions; DROP TABLE accounts");
    }
    if (chmod(path.c_str(), 0444) != 0) throw std::runtime_error("chmod failed");
    auto opened = OpenStore(path);
    report["open"] = outcomeOf(opened);
    if (!opened) return;
    Store& store = **opened;
    const auto count = store.CountMessages("");
    report["count"] = count ? std::to_string(*count) : outcomeOf(count);
    report["accounts"] = outcomeOf(store.HasAccounts());
  });
  expectCleanExit(child);
  const Report expected = {
      {"first.raw", "ok"},
      {"open", "ok"},
      {"count", "1"},
      {"accounts", std::to_string(SQLITE_ERROR) + " no such table: accounts"},
  };
  EXPECT_EQ(child.report, expected);
}

// The same for a file made before device names existed: it has no names, and
// naming a device fails with SQLite's own text.
TEST(StoreFaults, ReadOnlyFileWithoutDeviceNamesHasNone) {
  TempDir dir;
  const std::string path = nobodysDatabase(dir);

  const ChildOutcome child = testing::runInChild([&](Report& report) {
    if (!testing::dropRootPrivileges()) throw std::runtime_error("could not switch to nobody");
    {
      auto store = testing::openOrFail(path);
      report["first.raw"] = outcomeOf(store->SaveRaw("1/t", "1", "kept"));
    }
    {
      Peer older(path);
      older.exec("DROP TABLE device_names");
    }
    if (chmod(path.c_str(), 0444) != 0) throw std::runtime_error("chmod failed");
    auto opened = OpenStore(path);
    report["open"] = outcomeOf(opened);
    if (!opened) return;
    Store& store = **opened;
    const auto names = store.DeviceNames();
    report["names"] = names ? std::to_string(names->size()) : outcomeOf(names);
    report["set"] = outcomeOf(store.SetDeviceName("356307042441013", "Bagger"));
  });
  expectCleanExit(child);
  const Report expected = {
      {"first.raw", "ok"},
      {"open", "ok"},
      {"names", "0"},
      {"set", std::to_string(SQLITE_ERROR) + " no such table: device_names"},
  };
  EXPECT_EQ(child.report, expected);
}

// A full disk, simulated by a file size limit: a write that would grow the
// write-ahead log past it fails (SIGXFSZ ignored, so the write returns EFBIG
// and SQLite reports an I/O error). Each write fails on its own with nothing
// of it left behind, the earlier rows and the file stay sound, and once there
// is room again the same store writes as before.
TEST(StoreFaults, FullDiskFailsEachWriteWholeAndWritingResumesAfterwards) {
  TempDir dir;
  const std::string path = dir.file("rovelog.db");

  const ChildOutcome child = testing::runInChild([&](Report& report) {
    signal(SIGXFSZ, SIG_IGN);
    auto store = testing::openOrFail(path);
    const auto kept = store->SaveRaw("1/data", "1", "kept");
    const auto pending = store->SaveRaw("1/data", "1", "pending");
    if (!kept || !pending) throw std::runtime_error("SaveRaw failed before the disk was full");
    report["before.record"] = outcomeOf(store->SaveRecord(*kept, "1", recordWithIO(1, 3)));
    report["before.mark"] = outcomeOf(store->MarkParsed(*kept));

    rlimit unlimited{};
    if (getrlimit(RLIMIT_FSIZE, &unlimited) != 0) throw std::runtime_error("getrlimit failed");
    // Room for less than one more page in the log, which only ever grows here.
    constexpr rlim_t kRoomLeft = 1000;
    rlimit full = unlimited;
    full.rlim_cur = std::filesystem::file_size(path + "-wal") + kRoomLeft;
    if (setrlimit(RLIMIT_FSIZE, &full) != 0) throw std::runtime_error("setrlimit failed");
    report["full.raw"] = outcomeOf(store->SaveRaw("1/data", "1", "lost"));
    report["full.record"] = outcomeOf(store->SaveRecord(*pending, "1", recordWithIO(2, 15)));
    report["full.mark"] = outcomeOf(store->MarkParsed(*pending));
    const auto count = store->CountMessages("");
    report["full.count"] = count ? std::to_string(*count) : outcomeOf(count);

    if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) throw std::runtime_error("setrlimit failed");
    report["after.raw"] = outcomeOf(store->SaveRaw("1/data", "1", "after"));
    report["after.record"] = outcomeOf(store->SaveRecord(*pending, "1", recordWithIO(3, 15)));
    report["after.mark"] = outcomeOf(store->MarkParsed(*pending));
  });
  expectCleanExit(child);
  const std::string ioError = std::to_string(SQLITE_IOERR) + " disk I/O error";
  const Report expected = {
      {"before.record", "ok"}, {"before.mark", "ok"},
      {"full.raw", ioError},   {"full.record", ioError}, {"full.mark", ioError}, {"full.count", "2"},
      {"after.raw", "ok"},     {"after.record", "ok"},   {"after.mark", "ok"},
  };
  EXPECT_EQ(child.report, expected);

  EXPECT_EQ(shellAnswer(path, "PRAGMA integrity_check"), "ok\n");
  Peer peer(path);
  EXPECT_EQ(peer.query("SELECT payload, parsed FROM raw_messages ORDER BY id"),
            (Peer::Rows{{"kept", "1"}, {"pending", "1"}, {"after", "0"}}));
  EXPECT_EQ(peer.query("SELECT r.ts, COUNT(io.io_key) FROM records r LEFT JOIN record_io io ON io.record_id = r.id "
                       "GROUP BY r.id ORDER BY r.id"),
            (Peer::Rows{{"1", "3"}, {"3", "15"}}));
}

}  // namespace
}  // namespace rovelog
