// The SQLite store's connection: its opening with the schema, the checkpoints
// of its write-ahead log, and its end.
#include "store/sqlite/sqlite_store.hpp"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "store/sqlite/io_key_catalog.hpp"
#include "store/sqlite/sqlite_outbox_reader.hpp"
#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_write_statements.hpp"

namespace rovelog {
namespace {

constexpr std::string_view kClosedMessage = "Datenbank ist geschlossen";

// False also where the statistics table does not exist yet.
bool hasIMEIStats(sqlite::Connection& db) {
  auto st = db.prepare(sql::kHasIMEIStats);
  if (!st) return false;
  auto row = st->step();
  return row && *row;
}

}  // namespace

base::Result<std::shared_ptr<Store>> OpenSQLiteStore(const std::string& path) {
  auto db = sqlite::Connection::open(path);
  if (!db) return base::fail(std::move(db.error()));
  if (auto st = db->exec(sql::kPragmas); !st) return base::fail(std::move(st.error()));
  if (auto st = db->exec(sql::kSchema); !st) {
    std::string text = "schema: " + st.error().message;
    return base::fail(base::Error::wrap(std::move(text), std::move(st.error())));
  }
  // A file that is open for reading only still serves the reads of a
  // database made before accounts existed (dump, export); the account calls
  // then fail with SQLite's own text.
  if (auto st = db->exec(sql::kAccountsSchema); !st && !st.error().is(sqlite::kErrorDomain, SQLITE_READONLY)) {
    std::string text = "schema: " + st.error().message;
    return base::fail(base::Error::wrap(std::move(text), std::move(st.error())));
  }
  if (auto st = db->exec(sql::kDeviceNamesSchema); !st && !st.error().is(sqlite::kErrorDomain, SQLITE_READONLY)) {
    std::string text = "schema: " + st.error().message;
    return base::fail(base::Error::wrap(std::move(text), std::move(st.error())));
  }
  if (auto st = db->exec(sql::kEventsSchema); !st && !st.error().is(sqlite::kErrorDomain, SQLITE_READONLY)) {
    std::string text = "schema: " + st.error().message;
    return base::fail(base::Error::wrap(std::move(text), std::move(st.error())));
  }
  if (auto st = db->exec(sql::kCommandsSchema); !st && !st.error().is(sqlite::kErrorDomain, SQLITE_READONLY)) {
    std::string text = "schema: " + st.error().message;
    return base::fail(base::Error::wrap(std::move(text), std::move(st.error())));
  }
  if (auto st = db->exec(sql::kOutboxSchema); !st && !st.error().is(sqlite::kErrorDomain, SQLITE_READONLY)) {
    std::string text = "schema: " + st.error().message;
    return base::fail(base::Error::wrap(std::move(text), std::move(st.error())));
  }
  // The look-up indexes only make reads faster. Where they cannot be made now
  // (a read-only file, a writer holding the lock) the store works without
  // them, and the next open tries again.
  static_cast<void>(db->exec(sql::kLookupIndexes));
  if (!hasIMEIStats(*db)) static_cast<void>(db->exec(sql::kIMEIStats));
  // Likewise the catalog of IO keys: where it cannot be brought up to date,
  // the exports read the keys off the records.
  const auto covered = updateIOKeyCatalog(*db);

  auto store = std::make_shared<SQLiteStore>(SQLiteStore::Passkey{}, std::move(*db), path);
  if (covered) store->writes_->catalog.emplace(*covered);
  store->startCheckpoints();
  return store;
}

SQLiteStore::SQLiteStore(Passkey, sqlite::Connection db, std::string path)
    : path_(std::move(path)), db_(std::move(db)), writes_(std::make_unique<WriteStatements>()) {}

SQLiteStore::~SQLiteStore() { static_cast<void>(Close()); }

void SQLiteStore::startCheckpoints() {
  auto checkpointer = WALCheckpointer::start(path_, [this] { finishCheckpoint(); });
  if (!checkpointer) return;
  const auto turn = lock_.write();
  checkpointer_ = std::move(*checkpointer);
  db_.observeWALCommits(checkpointer_.get());
}

void SQLiteStore::finishCheckpoint() {
  // Taken as a read is: handed over at the next release, ahead of the writes.
  // As one more write it could wait behind a writer that takes the lock again
  // the moment it lets it go, for as long as the writes keep coming.
  const auto turn = lock_.read();
  if (db_.isOpen()) static_cast<void>(db_.checkpointPassive());
}

base::Status SQLiteStore::Close() {
  {
    const std::lock_guard reading(outboxReadMutex_);
    outboxReader_.reset();  // its statements first, then its connection
    outboxReaderClosed_ = true;
  }
  std::unique_ptr<WALCheckpointer> checkpointer;
  {
    const auto turn = lock_.write();
    if (db_.isOpen()) db_.observeWALCommits(nullptr);
    checkpointer = std::move(checkpointer_);
  }
  // Its last checkpoint takes the lock: it must end before the lock is held here.
  checkpointer.reset();
  const auto turn = lock_.write();
  writes_.reset();  // statements must be finalized before their connection
  return db_.close();
}

base::Status SQLiteStore::ensureOpenLocked() const {
  if (!db_.isOpen() || !writes_) return base::fail(std::string(kClosedMessage));
  return {};
}

}  // namespace rovelog
