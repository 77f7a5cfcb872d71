#pragma once

// The store on one SQLite database file: one connection for every call of the
// process, serialised by StoreLock; read sessions on connections of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/store_lock.hpp"
#include "store/wal_checkpointer.hpp"

namespace rovelog {

// Opens (and creates where missing) the database at `path`, sets WAL mode and
// the 5 s busy timeout and creates what is missing of the schema.
base::Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& path);

// A read-only connection of its own on the database file, in one read
// transaction from its first read to its end.
class SqliteReadSession final : public ReadSession::Backend {
 public:
  // Opens an existing database file for reading only; a missing file is an
  // error, never created.
  static base::Result<ReadSession> open(const std::string& path);

  explicit SqliteReadSession(sqlite::Connection db) : db_(std::move(db)) {}

  base::Result<bool> knowsDevice(std::string_view imei) override;
  base::Result<bool> hasRecords(const RecordScan& scan) override;
  base::Result<std::vector<std::string>> ioKeys(const RecordScan& scan) override;
  base::Status scanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) override;

 private:
  // The scan's range bound to `st`: the device first where there is one.
  static void bindScan(sqlite::Statement& st, const RecordScan& scan);

  sqlite::Connection db_;
};

class SqliteStore final : public Store {
  struct Passkey;

 public:
  SqliteStore(Passkey, sqlite::Connection db, std::string path);
  ~SqliteStore() override;

  base::Status Close() override;

  base::Result<std::int64_t> SaveRaw(std::string_view topic, std::string_view imei, std::string_view payload) override;
  base::Status SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record) override;
  base::Status SaveRecord(std::int64_t rawID, std::string_view imei, const DecodedRecordView& record) override;
  base::Status MarkParsed(std::int64_t id) override;
  // store_prune.cpp.
  base::Result<PruneBatch> PruneOldest(const UtcTime& before, std::int64_t maxMessages) override;
  base::Result<std::optional<std::string>> OldestReceivedAt() override;

  base::Result<std::vector<WebMessage>> RecentMessages(std::string_view imei, std::int64_t limit,
                                                       std::int64_t offset) override;
  base::Result<std::int64_t> CountMessages(std::string_view imei) override;
  base::Result<std::vector<std::string>> KnownIMEIs() override;
  base::Result<std::optional<std::string>> MessagePayload(std::int64_t id) override;
  base::Result<std::vector<DumpRow>> RecentRecords(std::int64_t n) override;
  base::Result<std::optional<ScannedRecord>> RecordByID(std::int64_t id) override;
  // The scans read on a read-only connection of their own.
  base::Status ScanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) override;
  base::Result<ReadSession> OpenReadSession() override;

  // store_ping.cpp.
  base::Status Ping(std::chrono::steady_clock::time_point deadline) override;

  int waitingReads() const override { return lock_.waitingReads(); }

 private:
  // Only OpenSqliteStore can name it, so only OpenSqliteStore makes one.
  struct Passkey {
    explicit Passkey() = default;
  };
  friend base::Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& path);

  struct WriteStatements;
  base::Status ensureOpenLocked() const;
  // Hands the checkpoints of the write-ahead log to a thread of their own
  // (see WalCheckpointer); where that cannot start, SQLite's own stay.
  void startCheckpoints();
  // The checkpointer's part on this connection, under the lock.
  void finishCheckpoint();
  // The reusable write statement in `slot`, prepared on first use.
  base::Result<sqlite::Statement*> writeStatement(sqlite::Statement& slot, std::string_view text);
  // The transaction of both SaveRecords: `bindIO(statement, item)` binds key
  // and value of each of `io` to the IO insert, `keyOf(item, buffer)` gives
  // the key's text as stored (store.cpp only).
  template <class IoRange, class BindIO, class KeyOf>
  base::Status saveRecordRows(std::int64_t rawID, std::string_view imei, const RecordFields& record,
                              const IoRange& io, BindIO bindIO, KeyOf keyOf);

  std::string path_;  // as opened, for the scans' own connections
  StoreLock lock_;  // held around every statement and every record transaction
  sqlite::Connection db_;
  std::unique_ptr<WriteStatements> writes_;  // prepared once, reused by every write
  std::unique_ptr<WalCheckpointer> checkpointer_;  // told of every commit on db_
};

}  // namespace rovelog
