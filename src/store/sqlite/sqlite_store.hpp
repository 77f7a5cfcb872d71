#pragma once

// The store on one SQLite database file: one connection for every call of the
// process, serialised by StoreLock; read sessions (sqlite_read_session.hpp) on
// connections of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite/sqlite.hpp"
#include "store/sqlite/sqlite_store_rows.hpp"
#include "store/sqlite/store_lock.hpp"
#include "store/sqlite/wal_checkpointer.hpp"
#include "store/store.hpp"

namespace rovelog {

// Opens (and creates where missing) the database at `path`, sets WAL mode and
// the 5 s busy timeout and creates what is missing of the schema.
base::Result<std::shared_ptr<Store>> OpenSQLiteStore(const std::string& path);

class SQLiteStore final : public Store {
  struct Passkey;

 public:
  // sqlite_store.cpp: the connection, its checkpoints and its end.
  SQLiteStore(Passkey, sqlite::Connection db, std::string path);
  ~SQLiteStore() override;
  base::Status Close() override;
  int waitingReads() const override { return lock_.waitingReads(); }

  // sqlite_store_write.cpp.
  base::Result<std::int64_t> SaveRaw(std::string_view topic, std::string_view imei, std::string_view payload) override;
  using Store::SaveRecord;
  base::Result<SavedRecord> SaveRecord(std::int64_t rawID, std::string_view imei, const DecodedRecordView& record,
                                       std::span<const NewEvent> events,
                                       std::span<const NewDelivery> deliveries) override;
  base::Status MarkParsed(std::int64_t id) override;
  bool GroupsWrites() const override { return true; }
  base::Status BeginGroup() override;
  base::Status CommitGroup() override;

  // sqlite_store_events.cpp.
  using Store::SaveOfflineEvent;
  base::Result<std::optional<StoredEvent>> SaveOfflineEvent(std::string_view imei, const NewEvent& event,
                                                            std::int64_t lastRecordID,
                                                            std::span<const std::string> targets) override;
  base::Result<std::vector<StoredEvent>> Events(const EventQuery& query) override;
  base::Result<std::int64_t> CountEvents(const EventQuery& query) override;
  base::Result<DeviceEventOrigin> EventOrigin(std::string_view imei) override;

  // sqlite_store_outbox.cpp.
  base::Result<std::optional<StoredEvent>> EventByID(std::int64_t id) override;
  base::Result<bool> LeaseOutboxTarget(std::string_view target, std::string_view owner, std::int64_t nowMs,
                                       std::int64_t untilMs) override;
  base::Result<std::vector<OutboxDelivery>> OutboxRows(std::string_view target, std::int64_t afterID,
                                                       std::int64_t limit) override;
  // All of them under one turn of the lock, each statement prepared once.
  base::Status ReadOutboxSubjects(std::vector<OutboxDelivery>& rows) override;
  base::Status RetryDelivery(std::int64_t id, std::int64_t attempts, std::int64_t nextMs) override;
  base::Status RemoveDeliveries(std::span<const std::int64_t> ids) override;
  base::Result<std::vector<OutboxTarget>> OutboxTargets() override;
  base::Result<std::int64_t> DropOutboxTarget(std::string_view target) override;

  // sqlite_store_prune.cpp.
  base::Result<PruneBatch> PruneOldest(const UtcTime& before, std::int64_t maxMessages) override;
  base::Result<std::optional<std::string>> OldestReceivedAt() override;

  // sqlite_store_read.cpp. Each read holds the connection for all of its
  // statements; with the look-up indexes a page view takes a few milliseconds.
  base::Result<std::vector<WebMessage>> RecentMessages(std::string_view imei, std::int64_t limit,
                                                       std::int64_t offset) override;
  base::Result<std::int64_t> CountMessages(std::string_view imei) override;
  base::Result<std::vector<std::string>> KnownIMEIs() override;
  base::Result<std::optional<std::string>> MessagePayload(std::int64_t id) override;
  base::Result<std::vector<DumpRow>> RecentRecords(std::int64_t n) override;
  base::Result<std::optional<ScannedRecord>> RecordByID(std::int64_t id) override;
  base::Result<std::vector<ScannedRecord>> RecordsAfter(std::int64_t afterID, std::string_view imei,
                                                        std::int64_t limit) override;
  base::Result<bool> HasRecordAt(std::string_view imei, std::int64_t ts) override;
  base::Result<std::int64_t> LatestRecordID() override;
  // A read-only connection of its own (SqliteReadSession).
  base::Result<ReadSession> OpenReadSession() override;
  // sqlite_store_fleet.cpp: on a read-only connection of its own.
  base::Result<std::vector<FleetDevice>> FleetLatest(std::int64_t maxDevices) override;

  // sqlite_store_ping.cpp.
  base::Status Ping(std::chrono::steady_clock::time_point deadline) override;

  // sqlite_store_accounts.cpp: the viewer's accounts and their login sessions.
  base::Result<bool> AddAccount(const Account& account) override;
  base::Result<std::vector<Account>> Accounts() override;
  base::Result<std::optional<Account>> AccountByName(std::string_view name) override;
  base::Result<bool> HasAccounts() override;
  base::Result<bool> RemoveAccount(std::string_view name) override;
  base::Result<bool> SetAccountPassword(std::string_view name, std::string_view passwordHash) override;
  base::Status AddLoginSession(const LoginSession& session) override;
  base::Result<std::optional<LoginSession>> LoginSessionByHash(std::string_view tokenHash) override;
  base::Status TouchLoginSession(std::string_view tokenHash, std::int64_t lastUsedMs) override;
  base::Status RemoveLoginSession(std::string_view tokenHash) override;
  base::Result<std::int64_t> RemoveLoginSessionsUsedBefore(std::int64_t beforeMs) override;
  base::Status SetDeviceName(std::string_view imei, std::string_view name) override;
  base::Result<bool> ClearDeviceName(std::string_view imei) override;
  base::Result<std::map<std::string, std::string>> DeviceNames() override;
  // sqlite_store_commands.cpp: the commands to trackers.
  base::Result<std::optional<std::int64_t>> AddCommand(const NewCommand& command) override;
  base::Result<bool> ClaimCommand(std::int64_t id, std::int64_t publishedMs) override;
  base::Result<bool> MarkCommandDelivered(std::int64_t id, std::int64_t deliveredMs) override;
  base::Result<std::optional<std::int64_t>> AnswerCommand(std::string_view imei, std::string_view answer,
                                                          std::int64_t rawID, std::int64_t answeredMs) override;
  base::Result<std::int64_t> ExpireCommands(std::int64_t beforeMs) override;
  base::Result<std::vector<StoredCommand>> WaitingCommands(std::string_view imei, std::int64_t limit) override;
  base::Result<std::vector<StoredCommand>> Commands(std::string_view imei, std::int64_t limit) override;
  base::Result<std::optional<StoredCommand>> CommandByID(std::int64_t id) override;

 private:
  // Only OpenSqliteStore can name it, so only OpenSqliteStore makes one.
  struct Passkey {
    explicit Passkey() = default;
  };
  friend base::Result<std::shared_ptr<Store>> OpenSQLiteStore(const std::string& path);

  struct WriteStatements;
  struct OutboxReader;
  base::Status ensureOpenLocked() const;
  // The outbox's reader, opened at its first use; under outboxReadMutex_.
  base::Result<OutboxReader*> outboxReaderLocked();
  // Hands the checkpoints of the write-ahead log to a thread of their own
  // (see WalCheckpointer); where that cannot start, SQLite's own stay.
  void startCheckpoints();
  // The checkpointer's part on this connection, under the lock.
  void finishCheckpoint();
  // The reusable write statement in `slot`, prepared on first use.
  base::Result<sqlite::Statement*> writeStatement(sqlite::Statement& slot, std::string_view text);
  // A write's own frame: outside a group its transaction (BEGIN, COMMIT,
  // on failure ROLLBACK), inside one a savepoint (SAVEPOINT, RELEASE, on
  // failure ROLLBACK TO and RELEASE). Under the lock, statements prepared.
  base::Status openFrame();
  base::Status closeFrame();
  // Undoes the frame and hands back `cause`; a group whose transaction is
  // gone, or cannot be brought back to the savepoint, is lost.
  base::Error abandonFrame(base::Error cause);
  // Prepares the frame's statements; inside a group, fails once it is lost.
  base::Status frameReady();
  // The transaction of SaveRecord: `bindIO(statement, item)` binds key
  // and value of each of `io` to the IO insert, `keyOf(item, buffer)` gives
  // the key's text as stored (sqlite_store_write.cpp only); the events after
  // the record. The ids once committed.
  template <class IORange, class BindIO, class KeyOf>
  base::Result<SavedRecord> saveRecordRows(std::int64_t rawID, std::string_view imei, const RecordFields& record,
                                           const IORange& io, BindIO bindIO, KeyOf keyOf,
                                           std::span<const NewEvent> events, std::span<const NewDelivery> deliveries);
  // The frame of every read: the lock taken as a read, the connection found
  // open, `text` prepared; then `read(statement)`, which may run further
  // statements on db_ while the lock is held.
  template <class Read>
  std::invoke_result_t<Read&, sqlite::Statement&> query(std::string_view text, Read&& read);
  // The frame of the account and device name writes: the
  // lock taken as a write, the connection found open; then `work()`, inside
  // BEGIN IMMEDIATE ... COMMIT, rolled back where it fails or returns false.
  // IMMEDIATE takes the write lock at the start, so that another process
  // writing the file makes the call wait (busy timeout) instead of failing
  // it halfway.
  base::Result<bool> writeTransaction(const std::function<base::Result<bool>()>& work);
  // One statement in that frame: `text` prepared, bound by `bind(statement)`
  // and run; the rows it changed.
  base::Result<std::int64_t> writeOne(std::string_view text, const std::function<void(sqlite::Statement&)>& bind);

  std::string path_;  // as opened, for the read sessions' own connections
  StoreLock lock_;  // held around every statement and every record transaction
  sqlite::Connection db_;
  std::unique_ptr<WriteStatements> writes_;  // prepared once, reused by every write
  std::unique_ptr<WALCheckpointer> checkpointer_;  // told of every commit on db_
  // Under the lock: a group is open (BeginGroup); and what ended its
  // transaction, once something did.
  bool grouped_ = false;
  std::optional<base::Error> groupLost_;
  // The sender's reads of the outbox go over a read-only connection of their
  // own, outside lock_: in WAL mode they read the last commit while the
  // records go on being written, and never hold up the storing.
  std::mutex outboxReadMutex_;
  std::unique_ptr<OutboxReader> outboxReader_;
  bool outboxReaderClosed_ = false;
};

template <class Read>
std::invoke_result_t<Read&, sqlite::Statement&> SQLiteStore::query(std::string_view text, Read&& read) {
  const auto turn = lock_.read();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  return sqlite::withStatement(db_, text, read);
}

}  // namespace rovelog
