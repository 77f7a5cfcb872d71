#pragma once

// The outbox's read-only connection of the SQLite store and its statements,
// prepared once (sqlite_store_outbox.cpp).

#include "store/sqlite/sqlite.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace rovelog {

struct SQLiteStore::OutboxReader {
  sqlite::Connection db;
  sqlite::Statement rows;
  sqlite::Statement event;
  sqlite::Statement record;
  sqlite::Statement io;
};

}  // namespace rovelog
