#pragma once

// The fixture of the cases that run against both kinds of database: an
// SQLite file in a temporary directory, or a fresh database on the
// PostgreSQL server of the test program (pg_server.hpp); the store opened on
// it, and a connection of its own that checks it with plain SQL.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "store/pg_server.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog::testing {

enum class Backend { SQLite, PostgreSQL };

inline std::string nameOf(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

// The value of a read; a test failure (and T's empty value) where it failed.
template <class T>
T readOf(base::Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().message;
    return T{};
  }
  return std::move(*result);
}

class StoreBackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  using Rows = Peer::Rows;

  void SetUp() override {
    if (GetParam() == Backend::PostgreSQL) {
      std::string why;
      server_ = PgServer::shared(&why);
      if (!server_) GTEST_SKIP() << why;
      database_ = server_->freshDatabase();
      pgPeer_ = std::make_unique<PgPeer>(database_);
    } else {
      database_ = dir_.file("rovelog.db");
    }
    store_ = openOrFail(database_);
    if (GetParam() == Backend::SQLite) sqlitePeer_ = std::make_unique<Peer>(database_);
  }

  bool onPostgres() const { return GetParam() == Backend::PostgreSQL; }
  Rows query(const std::string& sql) { return onPostgres() ? pgPeer_->query(sql) : sqlitePeer_->query(sql); }
  void exec(const std::string& sql) { static_cast<void>(query(sql)); }
  std::string value(const std::string& sql) { return onlyValue(query(sql), sql); }
  // Bytes given as hex digits, as an SQL literal of the payload column's type.
  std::string bytesLiteral(const std::string& hex) const {
    return onPostgres() ? "'\\x" + hex + "'::bytea" : "x'" + hex + "'";
  }
  // The hex digits of a payload column, upper case on both.
  std::string hexColumn(const std::string& column) const {
    return onPostgres() ? "upper(encode(" + column + ", 'hex'))" : "hex(" + column + ")";
  }

  TempDir dir_;
  PgServer* server_ = nullptr;
  std::string database_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Peer> sqlitePeer_;
  std::unique_ptr<PgPeer> pgPeer_;
};

}  // namespace rovelog::testing
