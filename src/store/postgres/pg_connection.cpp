/*
 * Turns C++ values into libpq's binary parameters, sends statements and turns the results into
 * rows or errors. Params fills four parallel arrays that exec and run pass to libpq, and every
 * result goes through check, which yields either a Rows owning it or an Error. Two flags overrule
 * libpq's own view of a connection: execUntil sets broken_ and the notice callback sets *ending_.
 * While either is set, ok is false; reset clears both and forgets the prepared statements.
 */
#include "store/postgres/pg_connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

namespace rovelog::pg {
namespace {

constexpr int kBinary = 1;
// A non-null pointer for empty values: libpq sends a null pointer as NULL.
constexpr char kEmpty[] = "";

// Appends the lowest `bytes` bytes of `value`, highest first, as the binary format wants them: 258
// in 4 bytes becomes 00 00 01 02.
void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The cast to unsigned char matters where char is signed: a byte of 0x80 or more would otherwise
// be sign-extended and overwrite the higher bits. The bytes 01 80 give 384.
std::uint64_t readBigEndian(const char* data, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(data[i]);
  return value;
}

// Notices are dropped, except that an error the server sends outside a query
// (FATAL: it ends the session, e.g. when it shuts down) marks the connection
// as ending.
void noteNotice(void* ending, const PGresult* notice) {
  // The non-localized field keeps its English words whatever language the server's messages are
  // in, so the comparison below does not depend on the server's settings.
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0))
    *static_cast<bool*>(ending) = true;
}

// libpq's messages end in a line feed.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The array's header, then each element with its length (binary array format).
std::string arrayBytes(Type element, const std::vector<std::string_view>& values) {
  // The texts "a" and "bc" give 31 bytes: 20 of header, then 4 + 1 and 4 + 2. An empty array has
  // zero dimensions and ends after the first 12 bytes, without a size or lower bound.
  std::string out;
  putBigEndian(out, values.empty() ? 0 : 1, 4);  // dimensions
  putBigEndian(out, 0, 4);                       // no NULL elements
  putBigEndian(out, static_cast<unsigned>(element), 4);
  if (values.empty()) return out;
  putBigEndian(out, values.size(), 4);
  putBigEndian(out, 1, 4);  // lower bound
  for (const std::string_view v : values) {
    putBigEndian(out, v.size(), 4);
    out += v;
  }
  return out;
}

}  // namespace

// The one place that appends to the arrays, so that index i means the same parameter in all four.
// Only the pointer is kept, not the bytes behind it.
Params& Params::add(Type type, const char* data, std::size_t length) {
  types_.push_back(static_cast<unsigned>(type));
  values_.push_back(data);
  lengths_.push_back(static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
  formats_.push_back(kBinary);
  return *this;
}

// The cast keeps the two's complement bits, which is how int8 travels: -1 is sent as eight ff
// bytes.
Params& Params::int8(std::int64_t value) {
  std::string& bytes = scratch();
  putBigEndian(bytes, static_cast<std::uint64_t>(value), 8);
  return add(Type::Int8, bytes.data(), bytes.size());
}

Params& Params::int8(const std::optional<std::int64_t>& value) { return value ? int8(*value) : null(Type::Int8); }

Params& Params::float8(const std::optional<double>& value) {
  if (!value) return null(Type::Float8);
  std::string& bytes = scratch();
  putBigEndian(bytes, std::bit_cast<std::uint64_t>(*value), 8);
  return add(Type::Float8, bytes.data(), bytes.size());
}

Params& Params::text(std::string_view value) {
  return add(Type::Text, value.empty() ? kEmpty : value.data(), value.size());
}

Params& Params::bytea(std::string_view value) {
  return add(Type::Bytea, value.empty() ? kEmpty : value.data(), value.size());
}

Params& Params::null(Type type) { return add(type, nullptr, 0); }

// The scratch string is filled before its address is taken and must not change afterwards, since
// add keeps the bare pointer.
Params& Params::byteaArray(const std::vector<std::string_view>& values) {
  std::string& bytes = scratch();
  bytes = arrayBytes(Type::Bytea, values);
  return add(Type::ByteaArray, bytes.data(), bytes.size());
}

Params& Params::textArray(const std::vector<std::string_view>& values) {
  std::string& bytes = scratch();
  bytes = arrayBytes(Type::Text, values);
  return add(Type::TextArray, bytes.data(), bytes.size());
}

Params& Params::int8Array(const std::vector<std::int64_t>& values) {
  // Sized once and never grown, because the views point into these strings. arrayBytes copies the
  // bytes, so both vectors may go when this returns.
  std::vector<std::string> encoded(values.size());
  std::vector<std::string_view> views;
  views.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    putBigEndian(encoded[i], static_cast<std::uint64_t>(values[i]), 8);
    views.push_back(encoded[i]);
  }
  std::string& bytes = scratch();
  bytes = arrayBytes(Type::Int8, views);
  return add(Type::Int8Array, bytes.data(), bytes.size());
}

void Rows::Clear::operator()(pg_result* r) const { PQclear(r); }

int Rows::count() const { return PQntuples(result_.get()); }

bool Rows::isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }

// The width comes from the value itself, and the cast to that width restores the sign: an int4 of
// -1 arrives as ff ff ff ff, read as 4294967295, and becomes -1 again.
std::int64_t Rows::integer(int row, int column) const {
  if (isNull(row, column)) return 0;
  const int length = PQgetlength(result_.get(), row, column);
  const std::uint64_t raw = readBigEndian(PQgetvalue(result_.get(), row, column), length);
  switch (length) {
    case 2: return static_cast<std::int16_t>(raw);
    case 4: return static_cast<std::int32_t>(raw);
    default: return static_cast<std::int64_t>(raw);
  }
}

std::optional<std::int64_t> Rows::optionalInteger(int row, int column) const {
  if (isNull(row, column)) return std::nullopt;
  return integer(row, column);
}

std::optional<double> Rows::optionalFloat8(int row, int column) const {
  if (isNull(row, column)) return std::nullopt;
  return std::bit_cast<double>(readBigEndian(PQgetvalue(result_.get(), row, column), 8));
}

std::string_view Rows::bytes(int row, int column) const {
  if (isNull(row, column)) return {};
  return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

// libpq gives an empty string for commands that report no count; that reads as 0.
std::int64_t Rows::affected() const {
  const char* n = PQcmdTuples(result_.get());
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

void Connection::Finish::operator()(pg_conn* c) const { PQfinish(c); }

// PQconnectdb returns null only when memory runs out. Any other failure still gives an object,
// which carries the error text and is released with `conn`.
base::Result<Connection> Connection::open(const std::string& uri) {
  Connection conn(PQconnectdb(uri.c_str()));
  if (!conn.conn_) return base::fail(base::Error("kein Speicher für die Verbindung", std::string(kErrorDomain), 0));
  if (!conn.ok()) return base::fail(conn.connectionError());
  PQsetNoticeReceiver(conn.conn_.get(), noteNotice, conn.ending_.get());
  return conn;
}

// conn_ is tested first because a moved-from Connection has lost ending_ too, and reading through
// it would dereference null.
bool Connection::ok() const {
  return conn_ && !broken_ && !*ending_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

bool Connection::alive() {
  // libpq's socket does not block: this reads only what has arrived. Parsing
  // it hands an error the server sent meanwhile to noteNotice; reading once
  // more finds the end of the connection that followed it.
  if (!ok() || PQconsumeInput(conn_.get()) != 1) return false;
  static_cast<void>(PQisBusy(conn_.get()));
  return ok() && PQconsumeInput(conn_.get()) == 1 && ok();
}

// Prepared statements belong to the server's session. Were their names kept, run would skip
// PQprepare and execute statements the new session does not know. The flags are cleared as well,
// or ok below would stay false after a successful reconnect.
base::Status Connection::reset() {
  prepared_.clear();
  broken_ = false;
  *ending_ = false;
  PQreset(conn_.get());
  if (!ok()) return base::fail(connectionError());
  return {};
}

bool Connection::inTransaction() const {
  const auto status = PQtransactionStatus(conn_.get());
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

base::Error Connection::connectionError() const {
  return base::Error(trimmed(PQerrorMessage(conn_.get())), std::string(kErrorDomain), 0);
}

// `rows` takes the result first, so it is cleared on every path. An error without a primary
// message did not come from the server, so the connection's text and code 0 are used. A SQLSTATE
// of 23505 becomes 3505685.
base::Result<Rows> Connection::check(pg_result* r) const {
  Rows rows(r);
  if (!r) return base::fail(connectionError());
  const auto status = PQresultStatus(r);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!primary) return base::fail(connectionError());
  return base::fail(base::Error(primary, std::string(kErrorDomain), state ? sqlstateCode(state) : 0));
}

// PQexec takes several statements in one string, stops at the first that fails and returns the
// last result, which is the one checked here.
base::Status Connection::script(const char* sql) {
  auto done = check(PQexec(conn_.get(), sql));
  if (!done) return base::fail(std::move(done.error()));
  return {};
}

// PQexecParams accepts a single statement. The final kBinary asks for binary results, which the
// number readers in Rows depend on.
base::Result<Rows> Connection::exec(const char* sql, const Params& params) {
  return check(PQexecParams(conn_.get(), sql, params.size(), params.types(), params.values(), params.lengths(),
                            params.formats(), kBinary));
}

base::Result<Rows> Connection::execUntil(const char* sql, std::chrono::steady_clock::time_point deadline) {
  if (PQsendQuery(conn_.get(), sql) != 1) return base::fail(connectionError());
  while (PQisBusy(conn_.get()) == 1) {
    // Rounded up so that a remainder of 0.4 ms still polls for 1 ms instead of counting as
    // expired. With nothing left, poll is skipped and `polled` is 0, the same as a timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{PQsocket(conn_.get()), POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) : 0;
    if (polled == 0) {
      // The answer may still come: the connection is out of step from here
      // on, until it is connected anew.
      broken_ = true;
      return base::fail(base::Error("keine Antwort der Datenbank in der Frist", std::string(kErrorDomain), 0));
    }
    // A signal that interrupts poll is no failure: PQconsumeInput does not block, and the next
    // round computes the remaining time afresh.
    if (polled < 0 && errno != EINTR) return base::fail(base::errnoError(errno, "poll"));
    if (PQconsumeInput(conn_.get()) != 1) return base::fail(connectionError());
  }
  // libpq accepts no new command until PQgetResult has returned null, so all results are drained
  // and the last one counts. The initial error stands only if none came.
  base::Result<Rows> last = base::fail(connectionError());
  for (pg_result* r; (r = PQgetResult(conn_.get())) != nullptr;) last = check(r);
  return last;
}

// The name alone decides whether a statement is already prepared, so one name must always stand
// for one text and one list of parameter types. It is recorded only after PQprepare succeeds; a
// failed attempt is repeated on the next call.
base::Result<Rows> Connection::run(const Statement& st, const Params& params) {
  if (!prepared_.contains(st.name)) {
    auto made = check(PQprepare(conn_.get(), st.name, st.text, params.size(), params.types()));
    if (!made) return base::fail(std::move(made.error()));
    prepared_.emplace(st.name);
  }
  return check(PQexecPrepared(conn_.get(), st.name, params.size(), params.values(), params.lengths(),
                              params.formats(), kBinary));
}

}  // namespace rovelog::pg
