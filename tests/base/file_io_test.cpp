#include "base/file_io.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ReplacingFileTest : public ::testing::Test {
 protected:
  ReplacingFileTest() {
    std::string pattern = (fs::temp_directory_path() / "rovelog-file-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~ReplacingFileTest() override { fs::remove_all(dir_); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    return out;
  }

  fs::path dir_;
};

// The file appears under its name, complete and owner-only, only at commit;
// an existing file of that name stays as it was until then.
TEST_F(ReplacingFileTest, AppearsCompleteAtCommit) {
  const std::string path = (dir_ / "out.csv").string();
  { std::ofstream(path) << "alt"; }
  auto file = base::ReplacingFile::create(path, 0600);
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(file->write("a,b\r\n"));
  ASSERT_TRUE(file->write("1,2\r\n"));
  EXPECT_EQ(*base::readFile(path, 100), "alt");
  EXPECT_EQ(names().size(), 2u);  // the target and the temporary file beside it
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(*base::readFile(path, 100), "a,b\r\n1,2\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"out.csv"});
}

// Without a commit nothing is left, under either name.
TEST_F(ReplacingFileTest, UncommittedLeavesNothing) {
  const std::string path = (dir_ / "out.gpx").string();
  {
    auto file = base::ReplacingFile::create(path, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("<gpx>"));
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(ReplacingFileTest, FailuresNameThePath) {
  const std::string missingDir = (dir_ / "fehlt" / "out.csv").string();
  const auto missing = base::ReplacingFile::create(missingDir, 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + missingDir + ": No such file or directory");

  // A directory in the way: the rename fails, and the temporary file goes.
  const std::string taken = (dir_ / "verzeichnis").string();
  fs::create_directory(taken);
  fs::create_directory(dir_ / "verzeichnis" / "inhalt");
  {
    auto file = base::ReplacingFile::create(taken, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("x"));
    const auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message.rfind("rename " + taken + ": ", 0), 0u) << committed.error().message;
  }
  EXPECT_EQ(names(), std::vector<std::string>{"verzeichnis"});
}

}  // namespace
