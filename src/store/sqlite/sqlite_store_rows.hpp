#pragma once

// What the SQLite store's reads share: a statement prepared for one read, and
// the rows of its tables turned into the store's types.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite/sqlite.hpp"
#include "store/store.hpp"

namespace rovelog::sqlite {

// `text` prepared on `db`, then `read(statement)`: the answer of the read.
template <class Read>
std::invoke_result_t<Read&, Statement&> withStatement(Connection& db, std::string_view text, Read&& read) {
  auto st = db.prepare(text);
  if (!st) return base::fail(std::move(st.error()));
  return read(*st);
}

// The IO values of one record through the prepared kRecordIO statement.
base::Status readRecordIO(Statement& io, std::int64_t recordID, std::map<std::string, std::string>& out);

// The first column of every row as text.
base::Result<std::vector<std::string>> readTexts(Statement& st);

// The row at hand of `st` as readRecordColumns and readDumpColumns read it.
struct StatementColumns {
  const Statement& st;
  std::int64_t integer(int column) const { return st.columnInt(column); }
  std::optional<std::int64_t> optionalInteger(int column) const { return st.columnOptionalInt(column); }
  std::optional<double> optionalDouble(int column) const { return st.columnOptionalDouble(column); }
  std::string_view text(int column) const { return st.columnTextView(column); }
};

// Every device name, by IMEI; none in a read-only file made before names existed.
base::Result<std::map<std::string, std::string>> readDeviceNames(Connection& db);

// The device (where the scan has one) and the range, bound from parameter
// `first` on.
void bindScan(Statement& st, const RecordScan& scan, int first = 1);

}  // namespace rovelog::sqlite
