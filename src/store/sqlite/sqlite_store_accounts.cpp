// The SQLite store's viewer accounts and their login sessions.
#include <string>
#include <utility>

#include "store/account_columns.hpp"
#include "store/sqlite/sqlite_sql.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace rovelog {
namespace {

using sqlite::Statement;

// `text` prepared on `db`, bound by `bind(statement)` and run: the rows it changed.
template <class Bind>
base::Result<std::int64_t> changedRows(sqlite::Connection& db, std::string_view text, const Bind& bind) {
  // The count is taken inside the callback, straight after the run, because it belongs to the
  // connection and the next statement that writes on `db` would replace it. A failed run returns
  // before the count is read.
  return sqlite::withStatement(db, text, [&](Statement& st) -> base::Result<std::int64_t> {
    bind(st);
    if (auto done = st.run(); !done) return base::fail(std::move(done.error()));
    return db.changes();
  });
}

// Keeps success or failure and drops the count, so a write that matched no row still reports
// success.
base::Status statusOf(const base::Result<std::int64_t>& done) {
  if (!done) return base::fail(done.error());
  return {};
}

}  // namespace

// Three outcomes: an error, false for work that was undone without a failure, true for work that
// was kept. `work` runs on db_ under the turn taken here, so several statements in it stand or
// fall together.
base::Result<bool> SQLiteStore::writeTransaction(const std::function<base::Result<bool>()>& work) {
  const auto turn = lock_.write();
  if (auto open = ensureOpenLocked(); !open) return base::fail(std::move(open.error()));
  if (grouped_) {
    // Called by the group's own thread while its group is open (a command's
    // answer taken as its publish is stored): a savepoint of the group's
    // transaction, kept or lost with it.
    if (auto ready = frameReady(); !ready) return base::fail(std::move(ready.error()));
    // Every failure from here to the frame's close goes through abandonFrame, which undoes the
    // savepoint and hands back the cause.
    if (auto opened = openFrame(); !opened) return base::fail(abandonFrame(std::move(opened.error())));
    auto done = work();
    if (!done) return base::fail(abandonFrame(std::move(done.error())));
    // False undoes only this savepoint. abandonFrame needs some cause, but its result is dropped
    // here, so this text never reaches the caller.
    if (!*done) {
      static_cast<void>(abandonFrame(base::Error("nichts geschrieben")));
      return false;
    }
    if (auto closed = closeFrame(); !closed) return base::fail(abandonFrame(std::move(closed.error())));
    return true;
  }
  {
    // The inner scope ends the BEGIN statement before `work` runs its own.
    auto begin = db_.prepare(sql::kBeginImmediate);
    if (!begin) return base::fail(std::move(begin.error()));
    if (auto begun = begin->run(); !begun) return base::fail(std::move(begun.error()));
  }
  auto done = work();
  // An error and a plain false are both rolled back, and `done` goes back unchanged, so the caller
  // can still tell them apart.
  if (!done || !*done) {
    static_cast<void>(db_.exec("ROLLBACK"));  // the cause is what the caller needs
    return done;
  }
  // A failed COMMIT can leave the transaction open. Without this ROLLBACK the next BEGIN on the
  // same connection would fail, since SQLite does not nest transactions.
  if (auto committed = db_.exec("COMMIT"); !committed) {
    static_cast<void>(db_.exec("ROLLBACK"));
    return base::fail(std::move(committed.error()));
  }
  return true;
}

base::Result<std::int64_t> SQLiteStore::writeOne(std::string_view text,
                                                 const std::function<void(sqlite::Statement&)>& bind) {
  // writeTransaction carries only a bool, so the count comes out through this variable. The work
  // returns true even for 0 rows: a write that matches nothing is committed and reported as 0, not
  // as an error.
  std::int64_t changed = 0;
  auto done = writeTransaction([&]() -> base::Result<bool> {
    auto rows = changedRows(db_, text, bind);
    if (!rows) return base::fail(std::move(rows.error()));
    changed = *rows;
    return true;
  });
  if (!done) return base::fail(std::move(done.error()));
  return changed;
}

base::Result<bool> SQLiteStore::AddAccount(const Account& account) {
  auto added = writeOne(sql::kInsertAccount, [&](Statement& st) {
    st.bindText(1, account.name);
    st.bindText(2, account.role);
    st.bindText(3, account.passwordHash);
    st.bindInt(4, account.createdMs);
  });
  if (!added) return base::fail(std::move(added.error()));
  return *added == 1;  // none where the name is taken
}

base::Result<std::vector<Account>> SQLiteStore::Accounts() {
  return query(sql::kAccounts, [](Statement& st) -> base::Result<std::vector<Account>> {
    std::vector<Account> accounts;
    auto listed = st.forEachRow(
        [&accounts](const Statement& row) { accounts.push_back(readAccountColumns(sqlite::StatementColumns{row})); });
    // A failure partway discards the accounts already read, so a caller never takes a partial list
    // for the whole one.
    if (!listed) return base::fail(std::move(listed.error()));
    return accounts;
  });
}

base::Result<std::optional<Account>> SQLiteStore::AccountByName(std::string_view name) {
  return query(sql::kAccountByName, [name](Statement& st) {
    st.bindText(1, name);
    return st.firstRow([](const Statement& row) { return readAccountColumns(sqlite::StatementColumns{row}); });
  });
}

base::Result<bool> SQLiteStore::HasAccounts() {
  return query(sql::kAnyAccount, [](Statement& st) -> base::Result<bool> {
    // One step answers the question: whether a first row exists is the result, and its columns are
    // not read.
    auto row = st.step();
    if (!row) return base::fail(std::move(row.error()));
    return *row;
  });
}

base::Result<bool> SQLiteStore::RemoveAccount(std::string_view name) {
  const auto bindName = [name](Statement& st) { st.bindText(1, name); };
  // Sessions and account go in one transaction. If the second delete removes no account, the false
  // rolls the first one back too, and a failure in either leaves both as they were.
  return writeTransaction([&]() -> base::Result<bool> {
    if (auto ended = changedRows(db_, sql::kDeleteAccountSessions, bindName); !ended)
      return base::fail(std::move(ended.error()));
    auto removed = changedRows(db_, sql::kDeleteAccount, bindName);
    if (!removed) return base::fail(std::move(removed.error()));
    return *removed == 1;
  });
}

base::Result<bool> SQLiteStore::SetAccountPassword(std::string_view name, std::string_view passwordHash) {
  // The new hash and the end of the account's sessions are committed together. If the sessions
  // cannot be deleted, the old password stays in force as well.
  return writeTransaction([&]() -> base::Result<bool> {
    auto changed = changedRows(db_, sql::kSetPasswordHash, [&](Statement& st) {
      st.bindText(1, passwordHash);
      st.bindText(2, name);
    });
    if (!changed) return base::fail(std::move(changed.error()));
    // No account of that name: stop before the sessions are touched.
    if (*changed == 0) return false;
    auto ended = changedRows(db_, sql::kDeleteAccountSessions, [name](Statement& st) { st.bindText(1, name); });
    // Only failure matters here; an account without sessions gives 0 rows and the change still
    // succeeds.
    if (!ended) return base::fail(std::move(ended.error()));
    return true;
  });
}

base::Status SQLiteStore::AddLoginSession(const LoginSession& session) {
  auto added = writeOne(sql::kInsertLoginSession, [&](Statement& st) {
    st.bindText(1, session.tokenHash);
    st.bindInt(2, session.lastUsedMs);
    st.bindText(3, session.account);
  });
  if (!added) return base::fail(std::move(added.error()));
  // The insert itself succeeds with 0 rows when it finds no account to attach the session to, so
  // that case is turned into an error here.
  if (*added == 0) return base::fail("Benutzer nicht gefunden: " + session.account);
  return {};
}

base::Result<std::optional<LoginSession>> SQLiteStore::LoginSessionByHash(std::string_view tokenHash) {
  return query(sql::kLoginSessionByHash, [tokenHash](Statement& st) {
    st.bindText(1, tokenHash);
    return st.firstRow([](const Statement& row) { return readLoginSessionColumns(sqlite::StatementColumns{row}); });
  });
}

base::Status SQLiteStore::TouchLoginSession(std::string_view tokenHash, std::int64_t lastUsedMs) {
  // A hash that matches no session changes 0 rows and still returns success.
  return statusOf(writeOne(sql::kTouchLoginSession, [&](Statement& st) {
    st.bindInt(1, lastUsedMs);
    st.bindText(2, tokenHash);
  }));
}

base::Status SQLiteStore::RemoveLoginSession(std::string_view tokenHash) {
  return statusOf(writeOne(sql::kDeleteLoginSession, [tokenHash](Statement& st) { st.bindText(1, tokenHash); }));
}

base::Result<std::int64_t> SQLiteStore::RemoveLoginSessionsUsedBefore(std::int64_t beforeMs) {
  // Returns how many sessions went; 0 is an ordinary result.
  return writeOne(sql::kDeleteLoginSessionsBefore, [beforeMs](Statement& st) { st.bindInt(1, beforeMs); });
}

}  // namespace rovelog
