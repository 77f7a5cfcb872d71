// The PostgreSQL store's outbox, with the statements of SQLite's
// (store/shared_sql.hpp). Servers on one database take turns per target by
// its lease row: the upsert takes the row's lock, so of two servers asking at
// once one is granted and the other sees the lease held.
#include <string>
#include <utility>

#include "store/event_columns.hpp"
#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"
#include "store/postgres/pg_store_rows.hpp"

namespace rovelog {

using pg::Connection;
using pg::Params;
using pg::Rows;

base::Result<std::optional<StoredEvent>> PgStore::EventByID(std::int64_t id) {
  Params p;
  using Found = base::Result<std::optional<StoredEvent>>;
  return query(sql::kEventByID, p.int8(id), [](const Rows& rows, Connection&) -> Found {
    if (rows.count() == 0) return std::optional<StoredEvent>();
    return std::optional<StoredEvent>(readEventColumns(pg::RowColumns{rows, 0}));
  });
}

base::Result<bool> PgStore::LeaseOutboxTarget(std::string_view target, std::string_view owner, std::int64_t nowMs,
                                              std::int64_t untilMs) {
  Params p;
  p.text(target).text(owner).int8(untilMs).int8(nowMs);
  return query(sql::kLeaseOutboxTarget, p,
               [](const Rows& rows, Connection&) -> base::Result<bool> { return rows.count() == 1; });
}

base::Result<std::vector<OutboxDelivery>> PgStore::OutboxRows(std::string_view target, std::int64_t afterID,
                                                              std::int64_t limit) {
  Params p;
  p.text(target).int8(afterID).int8(limit);
  return query(sql::kOutboxRows, p, [](const Rows& rows, Connection&) -> base::Result<std::vector<OutboxDelivery>> {
    std::vector<OutboxDelivery> out;
    out.reserve(static_cast<std::size_t>(rows.count()));
    for (int i = 0; i < rows.count(); ++i) {
      OutboxDelivery& d = out.emplace_back();
      d.id = rows.integer(i, 0);
      d.target = std::string(rows.bytes(i, 1));
      d.createdMs = rows.integer(i, 2);
      d.nextMs = rows.integer(i, 3);
      d.attempts = rows.integer(i, 4);
      d.recordID = rows.optionalInteger(i, 5);
      d.eventID = rows.optionalInteger(i, 6);
    }
    return out;
  });
}

base::Status PgStore::RetryDelivery(std::int64_t id, std::int64_t attempts, std::int64_t nextMs) {
  Params p;
  p.int8(attempts).int8(nextMs).int8(id);
  auto done = query(sql::kRetryDelivery, p, [](const Rows&, Connection&) -> base::Status { return {}; });
  return done;
}

base::Status PgStore::RemoveDeliveries(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  static const std::string kRemove = "DELETE FROM outbox WHERE id = ANY ($1)";
  Params p;
  p.int8Array(std::vector<std::int64_t>(ids.begin(), ids.end()));
  return query(kRemove.c_str(), p, [](const Rows&, Connection&) -> base::Status { return {}; });
}

base::Result<std::vector<OutboxTarget>> PgStore::OutboxTargets() {
  return query(sql::kOutboxTargets, {}, [](const Rows& rows, Connection&) -> base::Result<std::vector<OutboxTarget>> {
    std::vector<OutboxTarget> targets;
    for (int i = 0; i < rows.count(); ++i)
      targets.push_back(OutboxTarget{std::string(rows.bytes(i, 0)), rows.integer(i, 1), rows.integer(i, 2)});
    return targets;
  });
}

base::Result<std::int64_t> PgStore::DropOutboxTarget(std::string_view target) {
  std::int64_t dropped = 0;
  auto done = inTransaction([&](Connection& conn) -> base::Result<bool> {
    Params p;
    p.text(target);
    auto removed = conn.exec(sql::kDropOutboxTarget, p);
    if (!removed) return base::fail(std::move(removed.error()));
    dropped = removed->affected();
    if (auto lease = conn.exec(sql::kDropOutboxLease, p); !lease) return base::fail(std::move(lease.error()));
    return true;
  });
  if (!done) return base::fail(std::move(done.error()));
  return dropped;
}

}  // namespace rovelog
