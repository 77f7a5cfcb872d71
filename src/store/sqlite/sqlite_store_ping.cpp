// The store's health check.
#include <chrono>

#include "store/sqlite/sqlite_store.hpp"

namespace rovelog {

namespace {

// Counting gives a row even for an empty schema, and SQLite has to read the database to answer, so
// success means more than an open handle.
constexpr std::string_view kPingQuery = "SELECT count(*) FROM sqlite_master";
constexpr std::string_view kReadBusyTimeout = "PRAGMA busy_timeout";
constexpr std::string_view kBusyMessage = "Datenbank ist belegt";

// SQLite's busy timeout, shortened for one statement and set back afterwards.
class ShortBusyTimeout {
 public:
  ShortBusyTimeout(sqlite::Connection& db, std::chrono::milliseconds timeout, std::chrono::milliseconds usual)
      : db_(db), usual_(usual) {
    db_.setBusyTimeout(timeout);
  }
  // Runs while Ping still holds its turn, since the guard is declared after it; no other user of
  // the connection sees the short timeout.
  ~ShortBusyTimeout() { db_.setBusyTimeout(usual_); }
  ShortBusyTimeout(const ShortBusyTimeout&) = delete;
  ShortBusyTimeout& operator=(const ShortBusyTimeout&) = delete;

 private:
  sqlite::Connection& db_;
  std::chrono::milliseconds usual_;
};

// Expects a row: a query that gives none is a failure here, not a zero.
base::Result<std::int64_t> singleInt(sqlite::Connection& db, std::string_view query) {
  auto value = sqlite::withStatement(db, query, [](sqlite::Statement& st) {
    return st.firstRow([](const sqlite::Statement& row) { return row.columnInt(0); });
  });
  if (!value) return base::fail(std::move(value.error()));
  if (!*value) return base::fail(std::string("keine Antwort auf ") + std::string(query));
  return **value;
}

}  // namespace

// Spends one deadline on two waits: first for the store's lock, then, with what is left, for
// SQLite's file locks.
base::Status SQLiteStore::Ping(std::chrono::steady_clock::time_point deadline) {
  const auto turn = lock_.readUntil(deadline);
  if (!turn) return base::fail(std::string(kBusyMessage));
  if (auto open = ensureOpenLocked(); !open) return open;
  // Rounded up, so that 0.3 ms left becomes 1 ms and not 0, which would turn SQLite's waiting off.
  // A deadline passed by 0.5 ms gives 0 and ends as busy below.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return base::fail(std::string(kBusyMessage));
  auto usual = singleInt(db_, kReadBusyTimeout);
  if (!usual) return base::fail(std::move(usual.error()));
  const ShortBusyTimeout bounded(db_, left, std::chrono::milliseconds(*usual));
  if (auto answered = singleInt(db_, kPingQuery); !answered) return base::fail(std::move(answered.error()));
  return {};
}

}  // namespace rovelog
