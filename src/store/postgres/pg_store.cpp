// The PostgreSQL store's pools: the schema at the start, the read sessions,
// the health check and the end.
#include "store/postgres/pg_store.hpp"

#include <utility>

#include "store/postgres/pg_read_session.hpp"
#include "store/postgres/pg_sql.hpp"

namespace rovelog {

// Borrowing a connection for the schema makes an unreachable server fail here, not at the first
// call. The second pool does not connect until a session is opened.
base::Result<std::shared_ptr<Store>> OpenPgStore(const std::string& uri, int poolSize) {
  auto pool = std::make_shared<pg::Pool>(uri, poolSize);
  {
    auto conn = pool->acquire();
    if (!conn) return base::fail(std::move(conn.error()));
    if (auto made = (*conn)->script(pg::sql::kSchema); !made) {
      std::string text = "schema: " + made.error().message;
      return base::fail(base::Error::wrap(std::move(text), std::move(made.error())));
    }
  }
  return std::make_shared<PgStore>(std::move(pool), std::make_shared<pg::Pool>(uri, poolSize));
}

PgStore::~PgStore() { static_cast<void>(Close()); }

// Connections still lent out stay usable until they come back, so a running read session can
// finish. The destructor calls this again, which does no harm.
base::Status PgStore::Close() {
  pool_->close();
  sessions_->close();
  return {};
}

base::Result<ReadSession> PgStore::OpenReadSession() { return PgReadSession::begin(sessions_); }

base::Status PgStore::Ping(std::chrono::steady_clock::time_point deadline) {
  // The outer optional is empty when no connection came free in time; the result inside carries a
  // closed pool or a failed connect. Time spent waiting here shortens what execUntil has left.
  auto conn = pool_->acquireUntil(deadline);
  if (!conn) return base::fail(std::string("Datenbank ist belegt"));
  if (!*conn) return base::fail(std::move(conn->error()));
  auto rows = (**conn)->execUntil(pg::sql::kPing, deadline);
  if (!rows) return base::fail(std::move(rows.error()));
  return {};
}

}  // namespace rovelog
