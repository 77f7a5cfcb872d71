// Stepping through a statement's rows: forEachRow stops where the visit says
// so and hands on the first error; firstRow tells no row from a failure.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/shared_sql.hpp"
#include "store/sqlite/sqlite.hpp"

namespace rovelog {
namespace {

// Rows 1 to 5 of one column.
constexpr std::string_view kFiveRows =
    "WITH RECURSIVE n (v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 5) SELECT v FROM n";

// Throws because ASSERT works only in functions that return void; the test framework reports the
// exception as a failure. Each call gives a new, empty database that lives as long as its
// connection.
sqlite::Connection memoryDatabase() {
  auto db = sqlite::Connection::open(":memory:");
  if (!db) throw std::runtime_error(db.error().message);
  return std::move(*db);
}

TEST(SQLiteStatementRows, ForEachRowStopsWhereTheVisitSays) {
  struct Case {
    const char* name;
    // The rows run from 1 to 5, so 0 matches none of them.
    std::int64_t stopAfter;  // the visit answers false at this value (0: never)
    bool failAt3;            // the visit fails at 3 instead
    std::vector<std::int64_t> seen;
    bool ok;
  };
  const Case cases[] = {
      {"every row", 0, false, {1, 2, 3, 4, 5}, true},
      {"stopped early", 2, false, {1, 2}, true},
      {"stopped at the last row", 5, false, {1, 2, 3, 4, 5}, true},
      {"failed midway", 0, true, {1, 2, 3}, false},
  };
  sqlite::Connection db = memoryDatabase();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prepared anew for each case, so a run that stopped midway leaves no position behind for the
    // next.
    auto st = db.prepare(kFiveRows);
    ASSERT_TRUE(st.has_value());
    std::vector<std::int64_t> seen;
    // The value is noted before the visit decides, so the row that stops or fails the run is in
    // the list too. With stopAfter 2, row 1 answers true, row 2 answers false and the list is {1,
    // 2}.
    const auto done = st->forEachRow([&](const sqlite::Statement& row) -> base::Result<bool> {
      seen.push_back(row.columnInt(0));
      if (c.failAt3 && row.columnInt(0) == 3) return base::fail(std::string("visit failed"));
      return row.columnInt(0) != c.stopAfter;
    });
    EXPECT_EQ(seen, c.seen);
    // Stopping early counts as success; only the visit's error makes the whole run fail.
    EXPECT_EQ(done.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(done.error().message, "visit failed");
    }
  }
}

TEST(SQLiteStatementRows, FirstRowTellsNoRowFromAFailedStep) {
  sqlite::Connection db = memoryDatabase();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER NOT NULL)").has_value());
  // Keeps three outcomes apart: an error from preparing or stepping, success with an empty
  // optional, and success with a value. The value is read out as an integer while the statement
  // still lives, so it outlasts it.
  const auto first = [&db](std::string_view text) -> base::Result<std::optional<std::int64_t>> {
    auto st = db.prepare(text);
    if (!st) return base::fail(std::move(st.error()));
    return st->firstRow([](const sqlite::Statement& row) { return row.columnInt(0); });
  };
  auto none = first("SELECT v FROM t");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = first(kFiveRows);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, std::optional<std::int64_t>(1));
  // The text is valid and prepares without error; NOT NULL refuses the row only when the statement
  // is stepped. So the error must come through firstRow and must not look like an empty result.
  auto failed = first("INSERT INTO t (v) VALUES (NULL) RETURNING v");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().domain, sqlite::kErrorDomain);
  EXPECT_EQ(failed.error().code, SQLITE_CONSTRAINT);
}

// To SQLite, $1 is a name and not a number: names get their indexes in the order they first appear
// in the text. Binding by index therefore fits only while $1 comes before $2 in the shared
// statement.
TEST(SQLiteStatementRows, SharedStatementsBindTheirNumberedParametersByIndex) {
  // The statements both stores run write $1, $2: SQLite must number them as
  // PostgreSQL does.
  sqlite::Connection db = memoryDatabase();
  // Row 2 is the latest and row 3 lies between the others, so the order by id differs from the
  // order by time.
  ASSERT_TRUE(db.exec("CREATE TABLE raw_messages (id INTEGER PRIMARY KEY, received_at TEXT)").has_value());
  ASSERT_TRUE(db.exec("INSERT INTO raw_messages VALUES (1, '2026-01-01T00:00:00Z'), (2, '2026-01-03T00:00:00Z'),"
                      " (3, '2026-01-02T00:00:00Z')")
                  .has_value());
  auto st = db.prepare(sql::kOldestMessages);
  ASSERT_TRUE(st.has_value());
  st->bindText(1, "2026-01-02T00:00:00");
  st->bindInt(2, 2);
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  // This visit returns nothing, unlike the one above that answers with a bool, and sees each row
  // of the result.
  ASSERT_TRUE(st->forEachRow([&rows](const sqlite::Statement& row) {
                  rows.emplace_back(row.columnInt(0), row.columnInt(1));
                }).has_value());
  // Row 1 was received before the bound time and carries 1, row 2 after it and carries 0; row 3 is
  // not returned.
  EXPECT_EQ(rows, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {2, 0}}));
}

}  // namespace
}  // namespace rovelog
