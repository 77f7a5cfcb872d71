/*
 * Wraps SQLite's C handles in owning C++ types and turns its result codes into base::Error values
 * in SQLite's own error domain. A Connection hands out Statements through prepare(); a Statement
 * is then bound, stepped and read, and reset() readies it for another round. Binds and column
 * reads return no status: their first failure is kept in the statement and comes out at the next
 * step(), or, for reads, through columnStatus(). Handles are opened without SQLite's mutex, so a
 * connection and its statements must not be used by two threads at once.
 */
#include "store/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>

namespace rovelog::sqlite {
namespace {

// The message describes the connection's most recent call, so this must run before anything else
// uses `db`.
base::Error errorFor(sqlite3* db, int rc) {
  // Without a connection (it could not even be allocated) only the code's
  // generic text is known.
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error(text ? text : sqlite3_errstr(rc), std::string(kErrorDomain), rc);
}

// SQLite takes lengths as int; a longer value could not be stored anyway.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// A non-null pointer for empty values: SQLite binds a null pointer as NULL.
constexpr char kEmpty[] = "";

}  // namespace

// Takes effect only before SQLite is initialized, hence before the first open. Without the
// statistics, allocations need not take the lock that guards the counters.
void configureLibrary() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

// With statements still alive, sqlite3_close_v2 defers freeing the connection until the last one
// is finalized, so a Statement may be destroyed after its Connection.
void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

base::Result<Connection> Connection::open(const std::string& path) {
  return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

base::Result<Connection> Connection::openReadOnly(const std::string& path) {
  return openWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

base::Result<Connection> Connection::openWith(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // owns the handle also when opening failed
  if (rc != SQLITE_OK) return base::fail(errorFor(raw, rc));
  return conn;
}

void Connection::setBusyTimeout(std::chrono::milliseconds timeout) {
  // Clamped in the wide type before the cast: 3000000000 ms becomes 2147483647, and -5 becomes 0,
  // which turns waiting off.
  const auto capped = std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX);
  sqlite3_busy_timeout(db_.get(), static_cast<int>(std::max<std::chrono::milliseconds::rep>(capped, 0)));
}

// A connection has a single WAL hook, which SQLite's automatic checkpoints also use: setting or
// clearing an observer ends those, and checkpoints must then be run explicitly. The observer is
// kept as a bare pointer and must stay alive until it is replaced or the connection closes.
void Connection::observeWALCommits(WALCommitObserver* observer) {
  if (observer == nullptr) {
    sqlite3_wal_hook(db_.get(), nullptr, nullptr);
    return;
  }
  const auto relay = [](void* to, sqlite3*, const char*, int frames) -> int {
    static_cast<WALCommitObserver*>(to)->walCommitted(frames);
    // Any other code would surface as an error from the statement that committed, although its
    // commit stands.
    return SQLITE_OK;
  };
  sqlite3_wal_hook(db_.get(), relay, observer);
}

// A passive checkpoint waits for neither readers nor writers, so success may mean partial
// progress: 500 frames in the log and 320 checkpointed leaves 180 for a later call. Outside WAL
// mode both counts are -1.
base::Result<CheckpointResult> Connection::checkpointPassive() {
  CheckpointResult result;
  const int rc = sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, &result.logFrames,
                                           &result.checkpointedFrames);
  if (rc != SQLITE_OK) return base::fail(error(rc));
  return result;
}

// Runs several statements in turn and stops at the first failure; what the earlier ones did is not
// undone by that.
base::Status Connection::exec(const char* sql) {
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::fail(error(rc));
  return {};
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
  if (!fitsInt(sql.size())) return base::fail(base::Error(sqlite3_errstr(SQLITE_TOOBIG), std::string(kErrorDomain), SQLITE_TOOBIG));
  sqlite3_stmt* raw = nullptr;
  // Only the first statement in `sql` is compiled; with no tail pointer passed, text after it goes
  // unnoticed.
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement st(raw);
  if (rc != SQLITE_OK) return base::fail(error(rc));
  return st;
}

bool Connection::inTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

std::int64_t Connection::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_.get()); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

// Unlike the destructor, sqlite3_close refuses with SQLITE_BUSY while statements are unfinalized.
// The handle then stays owned, so the call can be repeated once they are gone.
base::Status Connection::close() {
  if (!db_) return {};
  const int rc = sqlite3_close(db_.get());
  if (rc != SQLITE_OK) return base::fail(error(rc));
  static_cast<void>(db_.release());  // sqlite3_close has freed it
  return {};
}

base::Error Connection::error(int rc) const { return errorFor(db_.get(), rc); }

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// Keeps the first failure only; later binds still run but cannot overwrite it.
void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK && !pending_) pending_ = errorFor(sqlite3_db_handle(stmt_.get()), rc);
}

void Statement::bindInt(int index, std::int64_t value) {
  noteBind(sqlite3_bind_int64(stmt_.get(), index, static_cast<sqlite3_int64>(value)));
}

void Statement::bindDouble(int index, double value) { noteBind(sqlite3_bind_double(stmt_.get(), index, value)); }

void Statement::bindTextAs(int index, std::string_view value, void (*lifetime)(void*)) {
  if (!fitsInt(value.size())) return noteBind(SQLITE_TOOBIG);
  const char* data = value.empty() ? kEmpty : value.data();
  noteBind(sqlite3_bind_text(stmt_.get(), index, data, static_cast<int>(value.size()), lifetime));
}

void Statement::bindBlobAs(int index, std::string_view bytes, void (*lifetime)(void*)) {
  if (!fitsInt(bytes.size())) return noteBind(SQLITE_TOOBIG);
  const char* data = bytes.empty() ? kEmpty : bytes.data();
  noteBind(sqlite3_bind_blob(stmt_.get(), index, data, static_cast<int>(bytes.size()), lifetime));
}

void Statement::bindText(int index, std::string_view value) { bindTextAs(index, value, SQLITE_TRANSIENT); }

void Statement::bindBlob(int index, std::string_view bytes) { bindBlobAs(index, bytes, SQLITE_TRANSIENT); }

// SQLite keeps the pointer instead of a copy, so the bytes must stay unchanged until the parameter
// is rebound or reset() clears it. IOKeyCatalogWriter::note() meets this by resetting before it
// returns.
void Statement::bindTextInPlace(int index, std::string_view value) { bindTextAs(index, value, SQLITE_STATIC); }

void Statement::bindBlobInPlace(int index, std::string_view bytes) { bindBlobAs(index, bytes, SQLITE_STATIC); }

void Statement::bindNull(int index) { noteBind(sqlite3_bind_null(stmt_.get(), index)); }

void Statement::bindOptional(int index, const std::optional<std::int64_t>& value) {
  if (value) return bindInt(index, *value);
  bindNull(index);
}

void Statement::bindOptional(int index, const std::optional<double>& value) {
  if (value) return bindDouble(index, *value);
  bindNull(index);
}

base::Result<bool> Statement::step() {
  // A failed bind stops the statement before it runs, since the parameter would otherwise keep its
  // earlier value or NULL.
  if (pending_) return base::fail(*pending_);
  if (column_) return base::fail(*column_);
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(errorFor(sqlite3_db_handle(stmt_.get()), rc));
}

// Steps to the end and discards rows, so a statement that yields some still completes.
base::Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The code sqlite3_reset returns repeats the last step's failure, which the
  // caller has already seen.
  sqlite3_reset(stmt_.get());
  // sqlite3_reset alone keeps the bindings; clearing them drops in-place pointers and makes
  // unbound parameters NULL next time.
  sqlite3_clear_bindings(stmt_.get());
  pending_.reset();
  column_.reset();
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

std::int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

double Statement::columnDouble(int column) const { return sqlite3_column_double(stmt_.get(), column); }

// The view points into SQLite's memory and ends with the next step, reset or type conversion of
// that column.
std::string_view Statement::columnBytes(int column, bool text) const {
  sqlite3_stmt* st = stmt_.get();
  // Read first, because the reported type is undefined once a conversion has taken place.
  const bool wasNull = sqlite3_column_type(st, column) == SQLITE_NULL;
  const void* data = text ? static_cast<const void*>(sqlite3_column_text(st, column)) : sqlite3_column_blob(st, column);
  // Asked after the fetch, so that it counts the bytes of the converted form.
  const int size = sqlite3_column_bytes(st, column);
  if (data == nullptr) {
    // A zero-length value also reads as a null pointer; only a failed
    // conversion leaves SQLite's out-of-memory code behind.
    sqlite3* db = sqlite3_db_handle(st);
    if (!wasNull && sqlite3_errcode(db) == SQLITE_NOMEM && !column_) column_ = errorFor(db, SQLITE_NOMEM);
    return {};
  }
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::string Statement::columnText(int column) const { return std::string(columnBytes(column, true)); }

std::string_view Statement::columnTextView(int column) const { return columnBytes(column, true); }

std::string Statement::columnBlob(int column) const { return std::string(columnBytes(column, false)); }

std::optional<std::int64_t> Statement::columnOptionalInt(int column) const {
  // columnInt() gives 0 for NULL, so only this check tells a missing value from a stored 0.
  if (isNull(column)) return std::nullopt;
  return columnInt(column);
}

std::optional<double> Statement::columnOptionalDouble(int column) const {
  if (isNull(column)) return std::nullopt;
  return columnDouble(column);
}

// Needed after reading a row that no further step() follows, where a failed conversion would
// otherwise pass as an empty value.
base::Status Statement::columnStatus() const {
  if (column_) return base::fail(*column_);
  return {};
}

}  // namespace rovelog::sqlite
