#pragma once

// The statements of the SQLite store's write path, prepared once.

#include <optional>

#include "store/sqlite/io_key_catalog.hpp"
#include "store/sqlite/sqlite.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace rovelog {

// The write path runs the same few statements for every publish; preparing
// them once keeps it close to what SQLite itself can do.
struct SQLiteStore::WriteStatements {
  sqlite::Statement insertRaw;
  sqlite::Statement markParsed;
  sqlite::Statement begin;
  sqlite::Statement commit;
  sqlite::Statement rollback;
  // A group's transaction and the savepoint of each write inside it.
  sqlite::Statement beginGroup;
  sqlite::Statement savepoint;
  sqlite::Statement release;
  sqlite::Statement rollbackTo;
  sqlite::Statement insertRecord;
  sqlite::Statement insertIO;
  sqlite::Statement insertEvent;  // prepared at a record's first event
  sqlite::Statement insertDelivery;  // prepared at a record's first outbox row
  // Where the catalog of IO keys could be brought up to date at the open.
  std::optional<IOKeyCatalogWriter> catalog;
};

}  // namespace rovelog
