// The SQLite store's commands to trackers, with the statements of
// PostgreSQL's (store/shared_sql.hpp).
#include <string>
#include <utility>

#include "store/command_columns.hpp"
#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/sqlite_store_rows.hpp"

namespace rovelog {
namespace {

using sqlite::Statement;

// The parts are joined with nothing between them, so the constants themselves must hold the space
// that separates them.
std::string selectCommands(const char* where) { return std::string(sql::kCommandColumns) + where; }

// An empty IMEI is bound as NULL, not as empty text, so the statement can tell "no device given"
// from a device to match.
void bindDevice(Statement& st, int index, std::string_view imei) {
  if (imei.empty()) {
    st.bindNull(index);
  } else {
    st.bindText(index, imei);
  }
}

base::Result<std::vector<StoredCommand>> readCommands(Statement& st) {
  std::vector<StoredCommand> commands;
  auto listed = st.forEachRow(
      [&commands](const Statement& row) { commands.push_back(readCommandColumns(sqlite::StatementColumns{row})); });
  if (!listed) return base::fail(std::move(listed.error()));
  return commands;
}

}  // namespace

// The insert hands back its new id as a row, hence firstRow instead of a count of changes. Both
// waiting limits are bound into the same statement, so no other write can come between their use
// and the insert.
base::Result<std::optional<std::int64_t>> SQLiteStore::AddCommand(const NewCommand& command) {
  std::optional<std::int64_t> id;
  auto done = writeTransaction([&]() -> base::Result<bool> {
    return sqlite::withStatement(db_, sql::kInsertCommand, [&](Statement& st) -> base::Result<bool> {
      st.bindText(1, command.imei);
      st.bindText(2, command.text);
      st.bindText(3, command.who);
      st.bindInt(4, command.createdMs);
      st.bindInt(5, command.maxWaitingPerDevice);
      st.bindInt(6, command.maxWaitingTotal);
      auto row = st.firstRow([](const Statement& r) { return r.columnInt(0); });
      if (!row) return base::fail(std::move(row.error()));
      // Without a row `id` stays empty, yet the work returns true: an insert that adds nothing is
      // a normal outcome, and the caller gets an empty optional instead of an error.
      id = *row;
      return true;
    });
  });
  // `id` may already be set when the COMMIT fails; checking `done` first keeps an id that was
  // rolled back from getting out.
  if (!done) return base::fail(std::move(done.error()));
  return id;
}

base::Result<bool> SQLiteStore::ClaimCommand(std::int64_t id, std::int64_t publishedMs) {
  auto changed = writeOne(sql::kClaimCommand, [&](Statement& st) {
    st.bindInt(1, publishedMs);
    st.bindInt(2, id);
  });
  if (!changed) return base::fail(std::move(changed.error()));
  // False means that no row was changed, which is not a failure; errors have already left above.
  return *changed == 1;
}

base::Result<bool> SQLiteStore::MarkCommandDelivered(std::int64_t id, std::int64_t deliveredMs) {
  auto changed = writeOne(sql::kMarkCommandDelivered, [&](Statement& st) {
    st.bindInt(1, deliveredMs);
    st.bindInt(2, id);
  });
  if (!changed) return base::fail(std::move(changed.error()));
  return *changed == 1;
}

// Inside an open group this runs as a savepoint, so the returned id is final only once the group
// commits. Outside one it is committed on return. An empty optional means the statement matched no
// command.
base::Result<std::optional<std::int64_t>> SQLiteStore::AnswerCommand(std::string_view imei, std::string_view answer,
                                                                     std::int64_t rawID, std::int64_t answeredMs) {
  std::optional<std::int64_t> id;
  auto done = writeTransaction([&]() -> base::Result<bool> {
    return sqlite::withStatement(db_, sql::kAnswerCommand, [&](Statement& st) -> base::Result<bool> {
      st.bindText(1, answer);
      st.bindInt(2, rawID);
      st.bindInt(3, answeredMs);
      st.bindText(4, imei);
      auto row = st.firstRow([](const Statement& r) { return r.columnInt(0); });
      if (!row) return base::fail(std::move(row.error()));
      id = *row;
      return true;
    });
  });
  if (!done) return base::fail(std::move(done.error()));
  return id;
}

base::Result<std::int64_t> SQLiteStore::ExpireCommands(std::int64_t beforeMs) {
  return writeOne(sql::kExpireCommands, [beforeMs](Statement& st) { st.bindInt(1, beforeMs); });
}

base::Result<std::vector<StoredCommand>> SQLiteStore::WaitingCommands(std::string_view imei, std::int64_t limit) {
  // The joined text is a temporary, which lives until the whole call to query has ended, so the
  // view passed on stays valid throughout.
  return query(selectCommands(sql::kWaitingCommands), [&](Statement& st) {
    bindDevice(st, 1, imei);
    // SQLite takes a negative LIMIT as no limit. Every negative value becomes -1, so -5 is bound
    // as -1, while 0 and 20 pass unchanged.
    st.bindInt(2, limit < 0 ? -1 : limit);
    return readCommands(st);
  });
}

base::Result<std::vector<StoredCommand>> SQLiteStore::Commands(std::string_view imei, std::int64_t limit) {
  return query(selectCommands(sql::kCommandsNewest), [&](Statement& st) {
    bindDevice(st, 1, imei);
    // Same rule as in WaitingCommands: below zero becomes -1, the rest is bound as given.
    st.bindInt(2, limit < 0 ? -1 : limit);
    return readCommands(st);
  });
}

base::Result<std::optional<StoredCommand>> SQLiteStore::CommandByID(std::int64_t id) {
  return query(selectCommands(sql::kCommandByID), [id](Statement& st) {
    st.bindInt(1, id);
    // The row is turned into a StoredCommand while the statement still stands on it; an unknown id
    // gives an empty optional.
    return st.firstRow([](const Statement& row) { return readCommandColumns(sqlite::StatementColumns{row}); });
  });
}

}  // namespace rovelog
