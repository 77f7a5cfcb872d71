// The PostgreSQL store's commands to trackers, with the statements of
// SQLite's (store/shared_sql.hpp). Each change of state is one statement
// that names the state it leaves, so of several servers one takes each step.
#include <string>
#include <utility>

#include "store/command_columns.hpp"
#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"
#include "store/postgres/pg_store_rows.hpp"

namespace rovelog {

using pg::Connection;
using pg::Params;
using pg::Rows;

namespace {

std::string selectCommands(const char* where) { return std::string(sql::kCommandColumns) + where; }

base::Result<std::vector<StoredCommand>> readCommands(const Rows& rows, Connection&) {
  std::vector<StoredCommand> commands;
  commands.reserve(static_cast<std::size_t>(rows.count()));
  for (int i = 0; i < rows.count(); ++i) commands.push_back(readCommandColumns(pg::RowColumns{rows, i}));
  return commands;
}

base::Result<std::optional<std::int64_t>> firstID(const Rows& rows, Connection&) {
  if (rows.count() == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(rows.integer(0, 0));
}

base::Result<bool> changedOne(const Rows& rows, Connection&) { return rows.affected() == 1; }

}  // namespace

base::Result<std::optional<std::int64_t>> PgStore::AddCommand(const NewCommand& command) {
  Params p;
  p.text(command.imei).text(command.text).text(command.who).int8(command.createdMs);
  p.int8(command.maxWaitingPerDevice).int8(command.maxWaitingTotal);
  return query(sql::kInsertCommand, p, firstID);
}

base::Result<bool> PgStore::ClaimCommand(std::int64_t id, std::int64_t publishedMs) {
  Params p;
  return query(sql::kClaimCommand, p.int8(publishedMs).int8(id), changedOne);
}

base::Result<bool> PgStore::MarkCommandDelivered(std::int64_t id, std::int64_t deliveredMs) {
  Params p;
  return query(sql::kMarkCommandDelivered, p.int8(deliveredMs).int8(id), changedOne);
}

base::Result<std::optional<std::int64_t>> PgStore::AnswerCommand(std::string_view imei, std::string_view answer,
                                                                std::int64_t rawID, std::int64_t answeredMs) {
  Params p;
  p.text(answer).int8(rawID).int8(answeredMs).text(imei);
  return query(sql::kAnswerCommand, p, firstID);
}

base::Result<std::int64_t> PgStore::ExpireCommands(std::int64_t beforeMs) {
  Params p;
  return query(sql::kExpireCommands, p.int8(beforeMs),
               [](const Rows& rows, Connection&) { return base::Result<std::int64_t>(rows.affected()); });
}

base::Result<std::vector<StoredCommand>> PgStore::WaitingCommands(std::string_view imei, std::int64_t limit) {
  Params p;
  pg::addDevice(p, imei);
  pg::addLimit(p, limit);
  const std::string text = selectCommands(sql::kWaitingCommands);
  return query(text.c_str(), p, readCommands);
}

base::Result<std::vector<StoredCommand>> PgStore::Commands(std::string_view imei, std::int64_t limit) {
  Params p;
  pg::addDevice(p, imei);
  pg::addLimit(p, limit);
  const std::string text = selectCommands(sql::kCommandsNewest);
  return query(text.c_str(), p, readCommands);
}

base::Result<std::optional<StoredCommand>> PgStore::CommandByID(std::int64_t id) {
  Params p;
  const std::string text = selectCommands(sql::kCommandByID);
  return query(text.c_str(), p.int8(id), [](const Rows& rows, Connection&) {
    if (rows.count() == 0) return base::Result<std::optional<StoredCommand>>();
    return base::Result<std::optional<StoredCommand>>(readCommandColumns(pg::RowColumns{rows, 0}));
  });
}

}  // namespace rovelog
