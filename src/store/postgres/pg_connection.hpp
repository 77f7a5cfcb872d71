#pragma once

// A thin RAII layer over libpq: a connection, query parameters and results,
// everything in PostgreSQL's binary format so that numbers, texts and bytes
// cross without conversion. Failures become base::Error with domain
// "postgresql", the server's message text and its SQLSTATE as code (see
// sqlstateCode), or code 0 where the connection itself failed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

struct pg_conn;
struct pg_result;

namespace rovelog::pg {

inline constexpr std::string_view kErrorDomain = "postgresql";

// A SQLSTATE ("23505") as the error code: its five characters read as a
// base-36 number.
constexpr int sqlstateCode(std::string_view state) {
  int code = 0;
  for (const char c : state) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 0;
    code = code * 36 + digit;
  }
  return code;
}

// The type ids of the built-in types the store uses (pg_type.oid).
enum class Type : unsigned {
  Bytea = 17,
  Int8 = 20,
  Int4 = 23,
  Text = 25,
  Float8 = 701,
  ByteaArray = 1001,
  TextArray = 1009,
  Int8Array = 1016,
};

// Parameters of one statement, $1 first. Texts and bytes are read where
// they are: they must stay as they are until the statement has run.
class Params {
 public:
  Params& int8(std::int64_t value);
  Params& int8(const std::optional<std::int64_t>& value);
  Params& float8(const std::optional<double>& value);
  Params& text(std::string_view value);
  Params& bytea(std::string_view value);
  Params& null(Type type);
  // A one-dimensional array of bytea, text or int8 values.
  Params& byteaArray(const std::vector<std::string_view>& values);
  Params& textArray(const std::vector<std::string_view>& values);
  Params& int8Array(const std::vector<std::int64_t>& values);

  int size() const { return static_cast<int>(values_.size()); }
  const unsigned* types() const { return types_.data(); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Params& add(Type type, const char* data, std::size_t length);
  // Bytes made here (numbers, arrays); a deque keeps their addresses.
  std::string& scratch() { return scratch_.emplace_back(); }

  std::vector<unsigned> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::deque<std::string> scratch_;
};

// The rows of a statement, in binary format. Columns and rows count from 0.
class Rows {
 public:
  int count() const;
  bool isNull(int row, int column) const;
  // int2, int4 or int8; 0 for NULL.
  std::int64_t integer(int row, int column) const;
  std::optional<std::int64_t> optionalInteger(int row, int column) const;
  std::optional<double> optionalFloat8(int row, int column) const;
  // A text or bytea value's bytes; empty for NULL. Valid while the rows live.
  std::string_view bytes(int row, int column) const;
  // The command's count of rows it changed ("DELETE 12").
  std::int64_t affected() const;

 private:
  friend class Connection;
  struct Clear {
    void operator()(pg_result* r) const;
  };
  explicit Rows(pg_result* r) : result_(r) {}
  std::unique_ptr<pg_result, Clear> result_;
};

// A statement run often enough to be prepared once on each connection.
struct Statement {
  const char* name;
  const char* text;
};

class Connection {
 public:
  // Connects with libpq's own reading of `uri`, of the environment
  // (PGPASSWORD, PGSSLMODE, ...) and of ~/.pgpass. Notices of the server
  // ("relation already exists, skipping") are dropped.
  static base::Result<Connection> open(const std::string& uri);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Whether the connection to the server stands, as far as libpq knows.
  bool ok() const;
  // The same after reading what the server sent meanwhile without waiting:
  // a server that shut down has said so and closed the connection, which an
  // idle connection learns only this way.
  bool alive();
  // Connects anew (after the server went away); prepared statements are gone.
  base::Status reset();
  // Whether a transaction is open (or failed and not yet ended).
  bool inTransaction() const;

  // Runs one or more statements without parameters; rows are discarded.
  base::Status script(const char* sql);
  base::Result<Rows> exec(const char* sql, const Params& params = {});
  // Prepares `st` on first use on this connection, then runs it.
  base::Result<Rows> run(const Statement& st, const Params& params = {});
  // Runs `sql` (no parameters) and waits for its answer until `deadline` at
  // most. A server that has not answered by then is given up: the
  // connection is closed, and connected anew when it is next lent.
  base::Result<Rows> execUntil(const char* sql, std::chrono::steady_clock::time_point deadline);

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  explicit Connection(pg_conn* c) : conn_(c) {}
  // The rows of `r`, or the error it carries.
  base::Result<Rows> check(pg_result* r) const;
  base::Error connectionError() const;

  std::unique_ptr<pg_conn, Finish> conn_;
  std::unordered_set<std::string> prepared_;
  bool broken_ = false;  // given up while a query was under way
  // The server said it ends the session; on the heap, where libpq's notice
  // callback finds it however the connection is moved.
  std::unique_ptr<bool> ending_ = std::make_unique<bool>(false);
};

}  // namespace rovelog::pg
