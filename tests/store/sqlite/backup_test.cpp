// The online backup: a valid copy under its final name with mode 0600, the
// refusals, no temporary file left behind, and a copy that finishes while
// another connection keeps writing the source.
#include "store/sqlite/backup.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using testing::Peer;
using testing::TempDir;
using testing::openOrFail;
using namespace std::chrono_literals;

// The names in the folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  // The directory iterator gives names in no fixed order, so they are sorted to let a test compare
  // the whole list. It leaves out only "." and "..": a leftover temporary file shows up even if
  // its name starts with a dot.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The copies go to a subfolder of their own, so that a listing of "out" shows what the backup made
// and not the source with its side files. A failed ASSERT in SetUp keeps the test body from
// running on a half-filled source.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "out");
    auto store = openOrFail(source_);
    Record r;
    r.TS = 1'700'000'000'000;
    r.Lat = 52.5;
    // Two IO values per record: 200 records give the 400 rows of record_io that the copy is
    // checked for.
    r.IO = {{"66", "12850"}, {"239", "1"}};
    for (int i = 0; i < 200; ++i) {
      auto id = store->SaveRaw("356307042441013/data", "356307042441013", std::string(300, 'x'));
      ASSERT_TRUE(id);
      ASSERT_TRUE(store->SaveRecord(*id, "356307042441013", r));
    }
    ASSERT_TRUE(store->Close());
  }

  // Declared first because the two paths below are built from it, and members are initialized in
  // the order of their declaration.
  TempDir dir_;
  std::string source_ = dir_.file("rovelog.db");
  std::string target_ = dir_.file("out/copy.db");
};

TEST_F(BackupTest, CopyIsAValidDatabaseWithEveryRowAndMode0600) {
  // With the mask at 0 nothing is taken off the mode the backup asks for, so 0600 has to come from
  // the backup itself. The mask belongs to the whole process and is put back before the first
  // ASSERT, which may leave the test.
  const mode_t old = ::umask(0);
  const auto copied = backupDatabase(source_, target_);
  ::umask(old);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_GT(copied->pages, 0);
  EXPECT_EQ(copied->bytes, static_cast<std::int64_t>(std::filesystem::file_size(target_)));

  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // 07777 drops the file type but keeps the setuid, setgid and sticky bits along with the
  // permissions, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Listed before Peer opens the copy: it is in WAL mode, and a connection to it may put -wal and
  // -shm files beside it.
  EXPECT_EQ(namesIn(dir_.path() / "out"), std::vector<std::string>{"copy.db"});

  Peer copy(target_);
  EXPECT_EQ(copy.value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(copy.value("SELECT count(*) FROM raw_messages"), "200");
  EXPECT_EQ(copy.value("SELECT count(*) FROM records"), "200");
  EXPECT_EQ(copy.value("SELECT count(*) FROM record_io"), "400");
  EXPECT_EQ(copy.value("PRAGMA journal_mode"), "wal");
}

TEST_F(BackupTest, BareTargetNameLandsInTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path() / "out");
  const auto copied = backupDatabase(source_, "bare.db");
  // The working directory is the whole process's, so it is restored before an ASSERT can return
  // and before the temporary folder goes away.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(namesIn(dir_.path() / "out"), std::vector<std::string>{"bare.db"});
}

TEST_F(BackupTest, ExistingTargetIsRefusedAndKept) {
  // The stream is a temporary that closes at the end of this statement, so the text is in the file
  // before the backup looks at it.
  std::ofstream(target_) << "keep me";
  const auto copied = backupDatabase(source_, target_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "Ziel existiert bereits: " + target_);
  std::ifstream in(target_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_EQ(namesIn(dir_.path() / "out"), std::vector<std::string>{"copy.db"});
}

TEST_F(BackupTest, SourceThatIsTheTargetIsRefused) {
  // The source exists, so it meets the same refusal as any other existing target.
  const auto copied = backupDatabase(source_, source_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "Ziel existiert bereits: " + source_);
  EXPECT_EQ(Peer(source_).value("SELECT count(*) FROM raw_messages"), "200");
}

TEST_F(BackupTest, Failures) {
  const std::string notSQLite = dir_.file("notes.txt");
  std::ofstream(notSQLite) << "this is no database, just some text that is long enough to be read\n";
  struct Case {
    const char* name;
    std::string source;
    std::string target;
    // Only the start is compared, which leaves the rest of the system's wording open. A message
    // shorter than this simply compares unequal, as substr stops at its end.
    std::string messageStart;
  };
  const Case cases[] = {
      {"missing source", dir_.file("none.db"), target_, "Datenbank nicht gefunden: " + dir_.file("none.db")},
      {"not a database", notSQLite, target_, "Datenbank konnte nicht gelesen werden: file is not a database"},
      {"missing target folder", source_, dir_.file("nowhere/copy.db"),
       "temporäre Datei konnte nicht angelegt werden in " + dir_.file("nowhere") + ": No such file"},
  };
  for (const Case& c : cases) {
    const auto copied = backupDatabase(c.source, c.target);
    ASSERT_FALSE(copied) << c.name;
    EXPECT_EQ(copied.error().message.substr(0, c.messageStart.size()), c.messageStart) << c.name;
    // Holds after each case, so no case finds a target left by the one before it.
    EXPECT_TRUE(namesIn(dir_.path() / "out").empty()) << c.name;
  }
}

TEST_F(BackupTest, FinishesWhileAnotherConnectionKeepsWriting) {
  auto store = openOrFail(source_);
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!done) {
      // Counted only after SaveRaw has succeeded, so the counter never runs ahead of the rows
      // stored.
      if (store->SaveRaw("1/data", "1", std::string(2000, 'y'))) ++written;
      std::this_thread::sleep_for(200us);
    }
  });
  while (written < 20) std::this_thread::sleep_for(1ms);
  // The rows surely stored before the copy starts: with 20 written it is 220, and the copy may not
  // hold fewer. Rows written during the copy may or may not be in it, hence the GE at the end.
  const int before = 200 + written.load();
  BackupOptions small;
  small.pagesPerStep = 2;  // many steps, each followed by writes of the other connection
  small.pause = 1ms;
  const auto copied = backupDatabase(source_, target_, small);
  const int writtenDuring = 200 + written.load() - before;
  // The writer is stopped and joined before any ASSERT: returning with the thread still joinable
  // would end the process, and the thread uses locals of this test.
  done = true;
  writer.join();
  ASSERT_TRUE(copied) << copied.error().message;
  // At two pages a step, more than 20 pages take more than ten steps, so the writer has gaps to
  // write in.
  EXPECT_GT(copied->pages, 20);
  EXPECT_GT(writtenDuring, 0);
  Peer copy(target_);
  EXPECT_EQ(copy.value("PRAGMA integrity_check"), "ok");
  EXPECT_GE(std::stoi(copy.value("SELECT count(*) FROM raw_messages")), before);
}

}  // namespace
}  // namespace rovelog
