#pragma once

// The columns of the accounts and login_sessions tables as the reads of both
// stores turn them into the store's types. `Columns` reads column n of the
// row at hand as record_columns.hpp describes.

#include <string>

#include "store/store.hpp"

namespace rovelog {

// Columns 0 to 3 as sql::kAccounts selects them (name, role, password_hash, created_ms).
template <class Columns>
Account readAccountColumns(const Columns& c) {
  Account a;
  a.name = std::string(c.text(0));
  a.role = std::string(c.text(1));
  a.passwordHash = std::string(c.text(2));
  a.createdMs = c.integer(3);
  return a;
}

// Columns 0 to 2 as sql::kLoginSessionByHash selects them (token_hash, account, last_used_ms).
template <class Columns>
LoginSession readLoginSessionColumns(const Columns& c) {
  LoginSession s;
  s.tokenHash = std::string(c.text(0));
  s.account = std::string(c.text(1));
  s.lastUsedMs = c.integer(2);
  return s;
}

}  // namespace rovelog
