// The PostgreSQL store's viewer accounts and their login sessions, with the
// same statements as on SQLite (store/shared_sql.hpp).
#include <string>
#include <utility>

#include "store/account_columns.hpp"
#include "store/postgres/pg_sql.hpp"
#include "store/postgres/pg_store.hpp"

namespace rovelog {

using pg::Connection;
using pg::Params;
using pg::Rows;

namespace {

// The rows that a statement changed, as the answer of a query.
base::Result<std::int64_t> affectedOf(const Rows& rows, Connection&) { return rows.affected(); }

base::Status statusOf(const base::Result<std::int64_t>& done) {
  if (!done) return base::fail(done.error());
  return {};
}

}  // namespace

base::Result<bool> PgStore::inTransaction(const std::function<base::Result<bool>(Connection&)>& work) {
  auto conn = pool_->acquire();
  if (!conn) return base::fail(std::move(conn.error()));
  // A failure leaves the transaction open: the lease rolls it back.
  if (auto begun = (*conn)->script("BEGIN"); !begun) return base::fail(std::move(begun.error()));
  auto done = work(**conn);
  if (!done || !*done) return done;
  if (auto committed = (*conn)->script("COMMIT"); !committed) return base::fail(std::move(committed.error()));
  return true;
}

base::Result<bool> PgStore::AddAccount(const Account& account) {
  Params p;
  p.text(account.name).text(account.role).text(account.passwordHash).int8(account.createdMs);
  auto added = query(sql::kInsertAccount, p, affectedOf);
  if (!added) return base::fail(std::move(added.error()));
  return *added == 1;  // none where the name is taken
}

base::Result<std::vector<Account>> PgStore::Accounts() {
  return query(sql::kAccounts, {}, [](const Rows& rows, Connection&) {
    std::vector<Account> accounts;
    accounts.reserve(static_cast<std::size_t>(rows.count()));
    for (int i = 0; i < rows.count(); ++i) accounts.push_back(readAccountColumns(pg::RowColumns{rows, i}));
    return base::Result<std::vector<Account>>(std::move(accounts));
  });
}

base::Result<std::optional<Account>> PgStore::AccountByName(std::string_view name) {
  Params p;
  return query(sql::kAccountByName, p.text(name), [](const Rows& rows, Connection&) {
    if (rows.count() == 0) return base::Result<std::optional<Account>>();
    return base::Result<std::optional<Account>>(readAccountColumns(pg::RowColumns{rows, 0}));
  });
}

base::Result<bool> PgStore::HasAccounts() {
  return query(sql::kAnyAccount, {}, [](const Rows& rows, Connection&) { return base::Result<bool>(rows.count() > 0); });
}

base::Result<bool> PgStore::RemoveAccount(std::string_view name) {
  return inTransaction([name](Connection& conn) -> base::Result<bool> {
    Params p;
    p.text(name);
    if (auto ended = conn.exec(sql::kDeleteAccountSessions, p); !ended) return base::fail(std::move(ended.error()));
    auto removed = conn.exec(sql::kDeleteAccount, p);
    if (!removed) return base::fail(std::move(removed.error()));
    return removed->affected() == 1;
  });
}

base::Result<bool> PgStore::SetAccountPassword(std::string_view name, std::string_view passwordHash) {
  return inTransaction([&](Connection& conn) -> base::Result<bool> {
    Params change;
    change.text(passwordHash).text(name);
    auto changed = conn.exec(sql::kSetPasswordHash, change);
    if (!changed) return base::fail(std::move(changed.error()));
    if (changed->affected() == 0) return false;
    Params account;
    if (auto ended = conn.exec(sql::kDeleteAccountSessions, account.text(name)); !ended)
      return base::fail(std::move(ended.error()));
    return true;
  });
}

base::Status PgStore::AddLoginSession(const LoginSession& session) {
  Params p;
  p.text(session.tokenHash).int8(session.lastUsedMs).text(session.account);
  auto added = query(sql::kInsertLoginSession, p, affectedOf);
  if (!added) return base::fail(std::move(added.error()));
  if (*added == 0) return base::fail("Benutzer nicht gefunden: " + session.account);
  return {};
}

base::Result<std::optional<LoginSession>> PgStore::LoginSessionByHash(std::string_view tokenHash) {
  Params p;
  return query(sql::kLoginSessionByHash, p.text(tokenHash), [](const Rows& rows, Connection&) {
    if (rows.count() == 0) return base::Result<std::optional<LoginSession>>();
    return base::Result<std::optional<LoginSession>>(readLoginSessionColumns(pg::RowColumns{rows, 0}));
  });
}

base::Status PgStore::TouchLoginSession(std::string_view tokenHash, std::int64_t lastUsedMs) {
  Params p;
  return statusOf(query(sql::kTouchLoginSession, p.int8(lastUsedMs).text(tokenHash), affectedOf));
}

base::Status PgStore::RemoveLoginSession(std::string_view tokenHash) {
  Params p;
  return statusOf(query(sql::kDeleteLoginSession, p.text(tokenHash), affectedOf));
}

base::Result<std::int64_t> PgStore::RemoveLoginSessionsUsedBefore(std::int64_t beforeMs) {
  Params p;
  return query(sql::kDeleteLoginSessionsBefore, p.int8(beforeMs), affectedOf);
}

}  // namespace rovelog
