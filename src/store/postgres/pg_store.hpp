#pragma once

// The store on PostgreSQL: a pool of connections, each call on a connection
// of its own, so that the writes of different clients commit side by side;
// read sessions (pg_read_session.hpp) on a pool of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "store/postgres/pg_pool.hpp"
#include "store/postgres/pg_store_rows.hpp"
#include "store/store.hpp"

namespace rovelog {

// Connects to the database `uri` names (a PostgreSQL connection URI) with a
// pool of `poolSize` connections for its calls and as many more at most for
// its read sessions, and creates what is missing of the schema.
base::Result<std::shared_ptr<Store>> OpenPgStore(const std::string& uri, int poolSize);

class PgStore final : public Store {
 public:
  // pg_store.cpp: the pools, the read sessions and the health check.
  // `pool` serves the calls, `sessions` the read sessions and scans: an
  // export that streams to a slow client for minutes holds a connection of
  // its own, never one that the writes wait for.
  PgStore(std::shared_ptr<pg::Pool> pool, std::shared_ptr<pg::Pool> sessions)
      : pool_(std::move(pool)), sessions_(std::move(sessions)) {}
  ~PgStore() override;
  base::Status Close() override;
  base::Result<ReadSession> OpenReadSession() override;
  base::Status Ping(std::chrono::steady_clock::time_point deadline) override;
  int waitingReads() const override { return pool_->waiting() + sessions_->waiting(); }

  // pg_store_write.cpp.
  base::Result<std::int64_t> SaveRaw(std::string_view topic, std::string_view imei, std::string_view payload) override;
  using Store::SaveRecord;
  base::Result<SavedRecord> SaveRecord(std::int64_t rawID, std::string_view imei, const DecodedRecordView& record,
                                       std::span<const NewEvent> events,
                                       std::span<const NewDelivery> deliveries) override;
  base::Status MarkParsed(std::int64_t id) override;

  // pg_store_events.cpp.
  using Store::SaveOfflineEvent;
  base::Result<std::optional<StoredEvent>> SaveOfflineEvent(std::string_view imei, const NewEvent& event,
                                                            std::int64_t lastRecordID,
                                                            std::span<const std::string> targets) override;
  base::Result<std::vector<StoredEvent>> Events(const EventQuery& query) override;
  base::Result<std::int64_t> CountEvents(const EventQuery& query) override;
  base::Result<DeviceEventOrigin> EventOrigin(std::string_view imei) override;

  // pg_store_outbox.cpp.
  base::Result<std::optional<StoredEvent>> EventByID(std::int64_t id) override;
  base::Result<bool> LeaseOutboxTarget(std::string_view target, std::string_view owner, std::int64_t nowMs,
                                       std::int64_t untilMs) override;
  base::Result<std::vector<OutboxDelivery>> OutboxRows(std::string_view target, std::int64_t afterID,
                                                       std::int64_t limit) override;
  base::Status RetryDelivery(std::int64_t id, std::int64_t attempts, std::int64_t nextMs) override;
  base::Status RemoveDeliveries(std::span<const std::int64_t> ids) override;
  base::Result<std::vector<OutboxTarget>> OutboxTargets() override;
  base::Result<std::int64_t> DropOutboxTarget(std::string_view target) override;

  // pg_store_prune.cpp.
  base::Result<PruneBatch> PruneOldest(const UtcTime& before, std::int64_t maxMessages) override;
  base::Result<std::optional<std::string>> OldestReceivedAt() override;

  // pg_store_read.cpp.
  base::Result<std::vector<WebMessage>> RecentMessages(std::string_view imei, std::int64_t limit,
                                                       std::int64_t offset) override;
  base::Result<std::int64_t> CountMessages(std::string_view imei) override;
  base::Result<std::vector<std::string>> KnownIMEIs() override;
  base::Result<std::optional<std::string>> MessagePayload(std::int64_t id) override;
  base::Result<std::vector<DumpRow>> RecentRecords(std::int64_t n) override;
  base::Result<std::optional<ScannedRecord>> RecordByID(std::int64_t id) override;
  // pg_store_fleet.cpp.
  base::Result<std::vector<FleetDevice>> FleetLatest(std::int64_t maxDevices) override;
  base::Result<std::vector<ScannedRecord>> RecordsAfter(std::int64_t afterID, std::string_view imei,
                                                        std::int64_t limit) override;
  base::Result<bool> HasRecordAt(std::string_view imei, std::int64_t ts) override;
  base::Result<std::int64_t> LatestRecordID() override;

  // pg_store_accounts.cpp: the viewer's accounts and their login sessions.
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
  // pg_store_commands.cpp: the commands to trackers.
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
  // The record's row, its IO rows and its events in one statement; their ids.
  base::Result<SavedRecord> insertRecord(std::int64_t rawID, std::string_view imei, const RecordFields& record,
                                         const std::vector<std::string_view>& keys,
                                         const std::vector<std::string_view>& values, std::span<const NewEvent> events,
                                         std::span<const NewDelivery> deliveries);
  // The frame of every read: a connection of the pool, `sql` run on it with
  // `params`; then `read(rows, connection)`, which may run further
  // statements on the connection.
  template <class Read>
  std::invoke_result_t<Read&, const pg::Rows&, pg::Connection&> query(const char* sql, const pg::Params& params,
                                                                      Read&& read);
  // `work(connection)` inside BEGIN ... COMMIT on a connection of the pool;
  // rolled back where it fails or returns false (pg_store_accounts.cpp).
  base::Result<bool> inTransaction(const std::function<base::Result<bool>(pg::Connection&)>& work);

  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<pg::Pool> sessions_;
};

template <class Read>
std::invoke_result_t<Read&, const pg::Rows&, pg::Connection&> PgStore::query(const char* sql, const pg::Params& params,
                                                                             Read&& read) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  return pg::withRows(**conn, sql, params, [&](const pg::Rows& rows) { return read(rows, **conn); });
}

}  // namespace rovelog
