#pragma once

// A read session on an SQLite database file (see ReadSession).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite/sqlite.hpp"
#include "store/store.hpp"

namespace rovelog {

// A read-only connection of its own on the database file, in one read
// transaction from its first read to its end.
class SQLiteReadSession final : public ReadSession::Backend {
 public:
  // Opens an existing database file for reading only; a missing file is an
  // error, never created.
  static base::Result<ReadSession> open(const std::string& path);

  explicit SQLiteReadSession(sqlite::Connection db) : db_(std::move(db)) {}

  base::Result<bool> knowsDevice(std::string_view imei) override;
  base::Result<bool> hasRecords(const RecordScan& scan) override;
  base::Result<std::vector<std::string>> ioKeys(const RecordScan& scan) override;
  base::Status scanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) override;
  base::Result<std::map<std::string, std::string>> deviceNames() override;

 private:
  // The keys of a database without the catalog of IO keys, off the records.
  base::Result<std::vector<std::string>> ioKeysOfRecords(const RecordScan& scan);

  sqlite::Connection db_;
};

}  // namespace rovelog
