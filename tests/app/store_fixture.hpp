#pragma once

// Helpers for tests against real database files: a temporary directory that
// disappears with the test, and a second, independent connection that reads
// or changes the file with plain SQL.

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store.hpp"

namespace rovelog::testing {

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
  std::string value(const std::string& sql) {
    const Rows rows = query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << sql << ": not one value";
      return {};
    }
    return rows[0][0];
  }

  void exec(const std::string& sql) { static_cast<void>(query(sql)); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

inline std::shared_ptr<Store> openOrFail(const std::string& path) {
  auto store = OpenStore(path);
  if (!store) throw std::runtime_error("OpenStore failed: " + store.error().message);
  return *store;
}

}  // namespace rovelog::testing
