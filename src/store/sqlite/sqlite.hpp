#pragma once

// A thin RAII layer over the SQLite C API: a connection and prepared
// statements. Failures become base::Error with domain "sqlite", the SQLite
// result code as code and SQLite's own message text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace rovelog::sqlite {

inline constexpr std::string_view kErrorDomain = "sqlite";

// Process-wide settings of the SQLite library, made once at the start of the
// program, before any connection opens and before any other thread runs
// (SQLite takes them only then; a later call changes nothing). It turns off
// SQLite's accounting of its own memory: nothing here reads those figures,
// and keeping them takes a process-wide mutex around every allocation and
// release SQLite makes, over a hundred of each per stored publish.
void configureLibrary();

class Statement;

// Told after every commit on a connection how many frames its write-ahead log
// now holds. Called inside the commit, on the committing thread.
class WALCommitObserver {
 public:
  virtual void walCommitted(int frames) noexcept = 0;

 protected:
  ~WALCommitObserver() = default;
};

// What a checkpoint found and did, in frames of the write-ahead log.
struct CheckpointResult {
  int logFrames = 0;           // frames in the log
  int checkpointedFrames = 0;  // of those, copied into the database file
};

class Connection {
 public:
  Connection() = default;

  // Opens `path` for reading and writing, creating the file when missing. The
  // path goes to SQLite unchanged. The connection does no locking of its own:
  // its owner runs one call at a time on it (the store holds its mutex around
  // every statement), which spares a mutex round trip in every API call.
  static base::Result<Connection> open(const std::string& path);
  // Opens an existing `path` for reading only.
  static base::Result<Connection> openReadOnly(const std::string& path);

  // Runs a script of one or more statements; rows they return are discarded.
  base::Status exec(const char* sql);
  base::Result<Statement> prepare(std::string_view sql);
  std::int64_t lastInsertRowid() const;
  // Whether a transaction is open (SQLite ends one by itself after some
  // failures: a full disk, an I/O error, out of memory).
  bool inTransaction() const;
  // How long a statement waits for another connection's lock before it fails
  // with "database is locked".
  void setBusyTimeout(std::chrono::milliseconds timeout);
  // Rows the last INSERT, UPDATE or DELETE on this connection changed.
  std::int64_t changes() const;

  // Replaces SQLite's automatic checkpoint after commits with `observer`
  // (nullptr: none at all). The observer must outlive the connection or be
  // replaced first.
  void observeWALCommits(WALCommitObserver* observer);
  // A passive checkpoint of the main database: copies what it can of the
  // write-ahead log into the database file without waiting for readers or
  // writers of any connection.
  base::Result<CheckpointResult> checkpointPassive();

  // Closes the connection; the error of closing, if any. Statements prepared on
  // it must be gone first.
  base::Status close();
  bool isOpen() const { return db_ != nullptr; }

  // The error SQLite reports for `rc` on this connection.
  base::Error error(int rc) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  static base::Result<Connection> openWith(const std::string& path, int flags);

  std::unique_ptr<sqlite3, Closer> db_;
};

// A prepared statement. Bind failures are kept and reported by the next step();
// column reads that fail (out of memory) are reported by columnStatus().
class Statement {
 public:
  Statement() = default;
  bool isPrepared() const { return stmt_ != nullptr; }

  // Parameters count from 1, as in SQLite.
  void bindInt(int index, std::int64_t value);
  void bindDouble(int index, double value);
  void bindText(int index, std::string_view value);
  void bindBlob(int index, std::string_view bytes);  // empty binds a zero-length BLOB, not NULL
  // As bindText and bindBlob, but SQLite reads the bytes where they are
  // instead of taking a copy: they must stay as they are until reset().
  void bindTextInPlace(int index, std::string_view value);
  void bindBlobInPlace(int index, std::string_view bytes);
  void bindNull(int index);
  void bindOptional(int index, const std::optional<std::int64_t>& value);
  void bindOptional(int index, const std::optional<double>& value);

  // true: a row is ready; false: the statement has finished.
  base::Result<bool> step();
  // Steps until the statement has finished, discarding rows.
  base::Status run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  // Columns count from 0, as in SQLite.
  bool isNull(int column) const;
  std::int64_t columnInt(int column) const;
  double columnDouble(int column) const;
  std::string columnText(int column) const;  // NULL reads as empty text
  // The same text without a copy, valid until the next step, reset or column
  // read of this statement.
  std::string_view columnTextView(int column) const;
  std::string columnBlob(int column) const;  // NULL reads as no bytes
  std::optional<std::int64_t> columnOptionalInt(int column) const;
  std::optional<double> columnOptionalDouble(int column) const;
  base::Status columnStatus() const;

  // Steps through the rows, handing the statement to `onRow(statement)` at
  // each, then reports the first failed column read. `onRow` returns nothing,
  // or bool (false stops early), or base::Result<bool> (an error stops and is
  // returned).
  template <class OnRow>
  base::Status forEachRow(OnRow&& onRow);
  // `read(statement)` of the first row; nullopt where there is none.
  template <class Read>
  base::Result<std::optional<std::invoke_result_t<Read&, Statement&>>> firstRow(Read&& read);

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  void noteBind(int rc);
  // `lifetime` is SQLite's destructor argument: copy, or read in place.
  void bindTextAs(int index, std::string_view value, void (*lifetime)(void*));
  void bindBlobAs(int index, std::string_view bytes, void (*lifetime)(void*));
  std::string_view columnBytes(int column, bool text) const;

  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  std::optional<base::Error> pending_;         // first failed bind
  mutable std::optional<base::Error> column_;  // first failed column read
};

// Leaves a reused statement ready for its next run on every exit path, so that
// it never holds a lock between calls: `const ResetOnExit reset(&statement);`.
struct ResetStatement {
  void operator()(Statement* st) const { st->reset(); }
};
using ResetOnExit = std::unique_ptr<Statement, ResetStatement>;

template <class OnRow>
base::Status Statement::forEachRow(OnRow&& onRow) {
  using Answer = std::invoke_result_t<OnRow&, Statement&>;
  for (;;) {
    auto row = step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) break;
    if constexpr (std::is_void_v<Answer>) {
      onRow(*this);
    } else if constexpr (std::is_same_v<Answer, bool>) {
      if (!onRow(*this)) break;
    } else {
      auto more = onRow(*this);
      if (!more) return base::fail(std::move(more.error()));
      if (!*more) break;
    }
  }
  return columnStatus();
}

template <class Read>
base::Result<std::optional<std::invoke_result_t<Read&, Statement&>>> Statement::firstRow(Read&& read) {
  using Value = std::invoke_result_t<Read&, Statement&>;
  auto row = step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<Value>();
  std::optional<Value> value(read(*this));
  if (auto status = columnStatus(); !status) return base::fail(std::move(status.error()));
  return value;
}

}  // namespace rovelog::sqlite
