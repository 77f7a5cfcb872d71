#pragma once

// The store on PostgreSQL: a pool of connections, each call on a connection
// of its own, so that the writes of different clients commit side by side.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/pg_pool.hpp"
#include "store/store.hpp"

namespace rovelog {

// Connects to the database `uri` names (a PostgreSQL connection URI) with a
// pool of `poolSize` connections for its calls and as many more at most for
// its read sessions, and creates what is missing of the schema.
base::Result<std::shared_ptr<Store>> OpenPgStore(const std::string& uri, int poolSize);

// A connection of the pool in one read-only REPEATABLE READ transaction from
// its start to its end.
class PgReadSession final : public ReadSession::Backend {
 public:
  // A session on a pool of its own with one connection.
  static base::Result<ReadSession> open(const std::string& uri);
  // A session on a connection of `pool`, which it holds until it ends.
  static base::Result<ReadSession> begin(const std::shared_ptr<pg::Pool>& pool);

  explicit PgReadSession(pg::Pool::Lease conn) : conn_(std::move(conn)) {}

  base::Result<bool> knowsDevice(std::string_view imei) override;
  base::Result<bool> hasRecords(const RecordScan& scan) override;
  base::Result<std::vector<std::string>> ioKeys(const RecordScan& scan) override;
  base::Status scanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) override;

 private:
  pg::Pool::Lease conn_;
};

class PgStore final : public Store {
 public:
  // `pool` serves the calls, `sessions` the read sessions and scans: an
  // export that streams to a slow client for minutes holds a connection of
  // its own, never one that the writes wait for.
  PgStore(std::shared_ptr<pg::Pool> pool, std::shared_ptr<pg::Pool> sessions)
      : pool_(std::move(pool)), sessions_(std::move(sessions)) {}
  ~PgStore() override;

  base::Status Close() override;

  base::Result<std::int64_t> SaveRaw(std::string_view topic, std::string_view imei, std::string_view payload) override;
  base::Status SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record) override;
  base::Status SaveRecord(std::int64_t rawID, std::string_view imei, const DecodedRecordView& record) override;
  base::Status MarkParsed(std::int64_t id) override;
  base::Result<PruneBatch> PruneOldest(const UtcTime& before, std::int64_t maxMessages) override;
  base::Result<std::optional<std::string>> OldestReceivedAt() override;

  base::Result<std::vector<WebMessage>> RecentMessages(std::string_view imei, std::int64_t limit,
                                                       std::int64_t offset) override;
  base::Result<std::int64_t> CountMessages(std::string_view imei) override;
  base::Result<std::vector<std::string>> KnownIMEIs() override;
  base::Result<std::optional<std::string>> MessagePayload(std::int64_t id) override;
  base::Result<std::vector<DumpRow>> RecentRecords(std::int64_t n) override;
  base::Result<std::optional<ScannedRecord>> RecordByID(std::int64_t id) override;
  base::Status ScanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) override;
  base::Result<ReadSession> OpenReadSession() override;

  base::Status Ping(std::chrono::steady_clock::time_point deadline) override;

  int waitingReads() const override { return pool_->waiting() + sessions_->waiting(); }

 private:
  // The record's row and its IO rows in one statement (both SaveRecords).
  base::Status insertRecord(std::int64_t rawID, std::string_view imei, const RecordFields& record,
                            const std::vector<std::string_view>& keys, const std::vector<std::string_view>& values);

  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<pg::Pool> sessions_;
};

}  // namespace rovelog
