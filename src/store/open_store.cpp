// Which store the `database` setting names.
#include "store/database_name.hpp"
#include "store/postgres/pg_read_session.hpp"
#include "store/postgres/pg_store.hpp"
#include "store/sqlite/sqlite_read_session.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/store.hpp"

namespace rovelog {

// A pool size below 1 selects kDefaultPoolSize; for a setting that is no PostgreSQL URI the pool
// size is ignored.
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& database, int poolSize) {
  if (isPostgresURI(database)) return OpenPgStore(database, poolSize < 1 ? kDefaultPoolSize : poolSize);
  return OpenSQLiteStore(database);
}

// Needs no Store: the session opens the database itself, chosen by the same test as in OpenStore.
base::Result<ReadSession> ReadSession::open(const std::string& database) {
  if (isPostgresURI(database)) return PgReadSession::open(database);
  return SQLiteReadSession::open(database);
}

}  // namespace rovelog
