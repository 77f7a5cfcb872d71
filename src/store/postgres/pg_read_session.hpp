#pragma once

// A read session on PostgreSQL (see ReadSession).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/postgres/pg_pool.hpp"
#include "store/store.hpp"

namespace rovelog {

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
  base::Result<std::map<std::string, std::string>> deviceNames() override;

 private:
  pg::Pool::Lease conn_;
};

}  // namespace rovelog
