// The message store against real database files: schema, writes and reads,
// checked with SQL over a connection of its own.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "tracker/payload_decoder.hpp"
#include "store/sqlite/sqlite_sql.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using testing::Peer;
using testing::TempDir;
using testing::fullRecord;
using testing::codec8ExtendedRecord;
using testing::hexOf;
using testing::openOrFail;
using testing::shellAnswer;
using namespace std::string_literals;

constexpr std::size_t kSchemaBytes = 871;

// What sqlite_master keeps of a CREATE statement: its text without the
// IF NOT EXISTS and without the final semicolon.
std::string storedForm(std::string statement) {
  const std::string clause = "IF NOT EXISTS ";
  statement.erase(statement.find(clause), clause.size());
  return statement;
}

// The statements of the schema script, split at ";\n".
std::vector<std::string> schemaStatements() {
  std::vector<std::string> out;
  const std::string script = sql::kSchema;
  std::size_t start = 0;
  for (std::size_t end; (end = script.find(";\n", start)) != std::string::npos; start = end + 2) {
    std::string stmt = script.substr(start, end - start);
    stmt.erase(0, stmt.find_first_not_of('\n'));
    out.push_back(stmt);
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("rovelog.db");
};

TEST_F(StoreTest, OpenCreatesTheSchemaInWALMode) {
  ASSERT_EQ(std::string(sql::kSchema).size(), kSchemaBytes);
  auto store = openOrFail(path_);
  Peer peer(path_);
  EXPECT_EQ(peer.value("PRAGMA journal_mode"), "wal");

  const auto statements = schemaStatements();
  ASSERT_EQ(statements.size(), 4u);
  const std::pair<std::string, std::string> objects[] = {
      {"raw_messages", statements[0]},
      {"records", statements[1]},
      {"idx_records_imei_ts", statements[2]},
      {"record_io", statements[3]},
  };
  for (const auto& [name, statement] : objects)
    EXPECT_EQ(peer.value("SELECT sql FROM sqlite_master WHERE name = '" + name + "'"), storedForm(statement)) << name;
  for (const char* table : {"raw_messages", "records", "record_io"})
    EXPECT_EQ(peer.value("SELECT COUNT(*) FROM "s + table), "0") << table;
  // The look-up indexes of the reads.
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                       "('idx_records_raw_id', 'idx_raw_messages_imei', 'idx_records_imei_id')"),
            "3");
}

TEST_F(StoreTest, PlannerStatisticsForTheIMEIIndexAreWrittenOnceAndKept) {
  openOrFail(path_);
  Peer peer(path_);
  const std::string stat = "SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_raw_messages_imei'";
  EXPECT_EQ(peer.value(stat), "1000000 1000");
  // Statistics that exist (an operator's own ANALYZE) stay as they are.
  peer.exec("UPDATE sqlite_stat1 SET stat = '5 5' WHERE idx = 'idx_raw_messages_imei'");
  openOrFail(path_);
  EXPECT_EQ(peer.value(stat), "5 5");
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM sqlite_stat1"), "1");
}

TEST_F(StoreTest, ReopenKeepsRowsAndAddsMissingIndexes) {
  {
    auto store = openOrFail(path_);
    ASSERT_TRUE(store->SaveRaw("123/data", "123", "{}"));
    ASSERT_TRUE(store->Close());
  }
  // A database from before the look-up indexes existed.
  Peer(path_).exec("DROP INDEX idx_records_raw_id; DROP INDEX idx_raw_messages_imei; DROP INDEX idx_records_imei_id;");
  auto store = openOrFail(path_);
  Peer peer(path_);
  EXPECT_EQ(peer.value("SELECT topic FROM raw_messages"), "123/data");
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                       "('idx_records_raw_id', 'idx_raw_messages_imei', 'idx_records_imei_id')"),
            "3");
  const auto plan = peer.query("EXPLAIN QUERY PLAN SELECT ts FROM records WHERE raw_id = 1 ORDER BY id LIMIT 1");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].back().find("USING INDEX idx_records_raw_id"), std::string::npos) << plan[0].back();
}

// The fleet's read looks each device up along the indexes: however many
// records and messages there are, it reads no table from end to end (what it
// scans are its own lists of devices).
TEST_F(StoreTest, TheFleetsReadSearchesTheIndexesAndScansNoTable) {
  auto store = openOrFail(path_);
  Peer peer(path_);
  const auto plan =
      peer.query("EXPLAIN QUERY PLAN " + std::string(sql::kFleetDevices) + std::string(sql::kFleetLatest));
  ASSERT_FALSE(plan.empty());
  const std::set<std::string> ownLists = {"d", "l", "c", "record_devices", "message_devices"};
  int searches = 0;
  for (const auto& row : plan) {
    const std::string& detail = row.back();
    if (detail.starts_with("SEARCH ")) ++searches;
    if (!detail.starts_with("SCAN ")) continue;
    const std::string scanned = detail.substr(5, detail.find(' ', 5) - 5);
    EXPECT_TRUE(ownLists.contains(scanned)) << detail;
  }
  EXPECT_GE(searches, 8);  // the two device lists, newest record, message and fix, and the rows by id
}

TEST_F(StoreTest, OpenFailuresCarrySqlitesOwnError) {
  const std::string notSQLite = dir_.file("notes.txt");
  std::ofstream(notSQLite) << "this is no database, just some text that is long enough to be read\n";
  const std::string directory = dir_.file("subdir");
  std::filesystem::create_directory(directory);
  struct Case {
    const char* name;
    std::string path;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"not an SQLite file", notSQLite, SQLITE_NOTADB, "file is not a database"},
      {"a directory", directory, SQLITE_CANTOPEN, "unable to open database file"},
      {"missing parent directory", dir_.file("missing/rovelog.db"), SQLITE_CANTOPEN, "unable to open database file"},
  };
  for (const Case& c : cases) {
    auto store = OpenStore(c.path);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().message, c.message) << c.name;
    EXPECT_EQ(store.error().domain, "sqlite") << c.name;
    EXPECT_EQ(store.error().code, c.code) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

TEST_F(StoreTest, SchemaFailureIsWrappedWithItsCauseReachable) {
  // A records table from elsewhere, without the columns the index needs.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE records (id INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  auto store = OpenStore(path_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "schema: no such column: imei");
  ASSERT_TRUE(store.error().cause);
  EXPECT_EQ(store.error().cause->message, "no such column: imei");
  EXPECT_TRUE(store.error().is("sqlite", SQLITE_ERROR));
}

// SQLite keeps a type per value, not per column: the store writes IMEIs as
// text (an empty one too), payloads as BLOBs (an empty one too), positions and
// speeds as reals and counts as integers, and leaves absent fields NULL.
TEST_F(StoreTest, ValuesKeepTheirSQLiteTypes) {
  auto store = openOrFail(path_);
  const std::pair<const char*, std::string> raws[] = {
      {"356307042441013", R"({"state":{"reported":{"ts":1}}})"},
      {"", "p"},
      {"356307042441013", ""},
      {"bin", "\x00\xff{\"a\":1}\n"s},
  };
  for (const auto& [imei, payload] : raws) {
    const auto id = store->SaveRaw("t", imei, payload);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(Peer(path_).query("SELECT typeof(imei), typeof(payload) FROM raw_messages WHERE id = " +
                                std::to_string(*id)),
              (Peer::Rows{{"text", "blob"}}))
        << hexOf(payload);
  }
  Record bare;
  bare.TS = -5;
  ASSERT_TRUE(store->SaveRecord(1, "356307042441013", fullRecord()));
  ASSERT_TRUE(store->SaveRecord(1, "356307042441013", bare));
  EXPECT_EQ(Peer(path_).query("SELECT typeof(lat), typeof(lon), typeof(alt), typeof(angle), typeof(speed), "
                              "typeof(sats), typeof(event_id), typeof(priority) FROM records ORDER BY id"),
            (Peer::Rows{{"real", "real", "real", "real", "real", "integer", "integer", "integer"},
                        {"null", "null", "null", "null", "null", "null", "null", "null"}}));
}

// The sqlite3 shell's answer to one query on the file.
// A record as the decoders give it (numbers kept as numbers, bytes as bytes,
// JSON values as views of the payload) is stored in exactly the rows that the
// same record with its IO texts gives: compared byte for byte, with the
// types SQLite stored, by the sqlite3 shell.
TEST_F(StoreTest, DecodedRecordsStoreTheSameRowsAsRecords) {
  const std::string payloads[] = {
      codec8ExtendedRecord(),
      R"([{"ts":1,"latlng":"54.1,25.2","sp":4,"66":12850,"a\u00e9":"\u00fcber \"x\"","n":null,"b":false,)"
      R"("f":-1.5e3,"o":{"k":[1,2]},"s":"plain","":"empty key","007":"7"},{"ts":2,"pr":1,"9":"x"}])",
  };
  const std::string imei = "356307042441013";
  const std::string viaRecords = dir_.file("records.db");
  const std::string viaDecoded = dir_.file("decoded.db");
  {
    auto records = openOrFail(viaRecords);
    auto decodedStore = openOrFail(viaDecoded);
    DecodedRecords decoded;
    for (const std::string& payload : payloads) {
      const auto rawA = records->SaveRaw("t", imei, payload);
      const auto rawB = decodedStore->SaveRaw("t", imei, payload);
      ASSERT_TRUE(rawA && rawB);
      ASSERT_TRUE(decodePayload(payload, decoded).status.has_value());
      for (const Record& r : toRecords(decoded)) ASSERT_TRUE(records->SaveRecord(*rawA, imei, r));
      for (std::size_t i = 0; i < decoded.size(); ++i) ASSERT_TRUE(decodedStore->SaveRecord(*rawB, imei, decoded[i]));
    }
  }
  const std::string ioRows =
      "SELECT rowid, record_id, typeof(io_key), hex(io_key), typeof(value), hex(value) FROM record_io ORDER BY rowid";
  const std::string recordRows =
      "SELECT id, raw_id, imei, ts, lat, lon, alt, angle, speed, sats, event_id, priority FROM records ORDER BY id";
  const std::string ioA = shellAnswer(viaRecords, ioRows);
  EXPECT_EQ(shellAnswer(viaDecoded, ioRows), ioA);
  EXPECT_EQ(shellAnswer(viaDecoded, recordRows), shellAnswer(viaRecords, recordRows));
  // Every key and value is text, and the numbers read as the decimal texts
  // the payload's values have.
  EXPECT_EQ(shellAnswer(viaDecoded, "SELECT count(*) FROM record_io WHERE typeof(io_key) <> 'text' OR "
                                    "typeof(value) <> 'text'"),
            "0\n");
  EXPECT_EQ(shellAnswer(viaDecoded, "SELECT io_key || '=' || value FROM record_io WHERE record_id = 1 ORDER BY rowid"),
            "11=18446744073709551615\n19=-9223372036854775808\n32=-40\n331=\n385=0ab000ff\n66=12850\n"
            "9999=2147483648\n");
  EXPECT_EQ(std::count(ioA.begin(), ioA.end(), '\n'), 7 + 9 + 1) << ioA;
}

// The IO keys of a range are those of its records only, in byte order, by
// each way there is to them: the catalog that the store keeps (complete, with
// keys listed that no record holds any more, with records past its
// covered_through whose keys it lacks), and, in a database without the
// catalog, the records alone (read along the span of their ids where they lie
// close together, searched per record where they are spread thin).
TEST_F(StoreTest, IOKeysOfARangeAreItsRecordsOwn) {
  auto store = openOrFail(path_);
  const auto save = [&store](const std::string& imei, std::int64_t ts, std::map<std::string, std::string> io) {
    Record r;
    r.TS = ts;
    r.IO = std::move(io);
    ASSERT_TRUE(store->SaveRecord(0, imei, r));
  };
  // Storage order: a, b, a, a (a fills three quarters of its span), then
  // twenty of c, then one more of a (which then fills less than a quarter).
  save("a", 1000, {{"66", "1"}, {"239", "1"}});
  save("b", 1000, {{"1", "1"}});
  save("a", 2000, {{"239", "0"}, {"67", "2"}});
  save("a", 3000, {{"66", "2"}});
  for (int i = 0; i < 20; ++i) save("c", 1000 + i, {{"2", "x"}});
  save("a", 9000, {{"9999", "y"}});
  ASSERT_EQ(shellAnswer(path_, "SELECT group_concat(imei || ':' || io_key, ' ') FROM device_io_keys"),
            "a:239 a:66 a:67 a:9999 b:1 c:2\n");

  struct Case {
    RecordScan range;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {{"a", 0, 5000}, {"239", "66", "67"}},
      {{"a", 0, 10000}, {"239", "66", "67", "9999"}},
      {{"a", 2000, 2001}, {"239", "67"}},
      {{"b", 0, 10000}, {"1"}},
      {{"", 0, 10000}, {"1", "2", "239", "66", "67", "9999"}},
      {{"", 2000, 10000}, {"239", "66", "67", "9999"}},
      {{"a", 4000, 5000}, {}},
      {{"z", 0, 10000}, {}},
  };
  // Each state builds on the one before.
  const std::pair<std::string_view, std::string> states[] = {
      {"the catalog complete", "UPDATE io_key_catalog SET covered_through = (SELECT max(id) FROM records);"},
      {"keys listed whose records are gone",
       "INSERT INTO device_io_keys VALUES ('a', '5555'), ('b', '66'), ('z', '1');"},
      {"records past covered_through, their keys not listed",
       "DELETE FROM device_io_keys WHERE imei = 'c' OR io_key = '9999'; UPDATE io_key_catalog SET covered_through = 4;"},
      {"no catalog", "DROP TABLE device_io_keys; DROP TABLE io_key_catalog;"},
  };
  for (const auto& [state, change] : states) {
    if (!change.empty()) Peer(path_).exec(change);
    auto session = store->OpenReadSession();
    ASSERT_TRUE(session);
    for (const Case& c : cases) {
      const auto keys = session->ioKeys(c.range);
      ASSERT_TRUE(keys) << keys.error().message;
      EXPECT_EQ(*keys, c.keys) << state << ": " << c.range.imei << " " << c.range.fromMs << " " << c.range.toMs;
    }
  }
}

// The catalog of IO keys is filled from the records already stored when the
// store opens, written by this program or another; afterwards each record
// lists its device's new keys in its own transaction, and covered_through
// follows every few hundred records. The sqlite3 shell checks the file.
TEST_F(StoreTest, CatalogOfIOKeysFollowsTheRecords) {
  const auto listed = [this] {
    return shellAnswer(path_, "SELECT group_concat(imei || ':' || io_key, ' ') FROM device_io_keys");
  };
  const auto covered = [this] { return shellAnswer(path_, "SELECT covered_through FROM io_key_catalog"); };
  const auto saveOne = [](Store& store, const std::string& imei, std::map<std::string, std::string> io) {
    Record r;
    r.TS = 1000;
    r.IO = std::move(io);
    return store.SaveRecord(0, imei, r);
  };
  {
    auto store = openOrFail(path_);
    ASSERT_TRUE(saveOne(*store, "a", {{"1", "x"}, {"2", "y"}}));
    ASSERT_TRUE(saveOne(*store, "a", {{"2", "y"}, {"3", "z"}}));
    EXPECT_EQ(listed(), "a:1 a:2 a:3\n");
    EXPECT_EQ(covered(), "0\n");  // records 1 and 2 are listed; the mark moves every few hundred
    ASSERT_TRUE(store->Close());
  }
  // A database from before the catalog, with one more record written by plain SQL.
  Peer(path_).exec(
      "DROP TABLE device_io_keys; DROP TABLE io_key_catalog;"
      "INSERT INTO records (id, imei, ts, received_at) VALUES (3, 'b', 5, '2026-12-17T10:00:00Z');"
      "INSERT INTO record_io VALUES (3, '7', 'v');");
  {
    auto store = openOrFail(path_);
    EXPECT_EQ(listed(), "a:1 a:2 a:3 b:7\n");
    EXPECT_EQ(covered(), "3\n");
    ASSERT_TRUE(store->Close());
  }
  // Written by another program while the catalog exists: listed at the next open.
  Peer(path_).exec(
      "INSERT INTO records (id, imei, ts, received_at) VALUES (4, 'c', 5, '2026-12-17T10:00:00Z');"
      "INSERT INTO record_io VALUES (4, '8', 'v');");
  auto store = openOrFail(path_);
  EXPECT_EQ(listed(), "a:1 a:2 a:3 b:7 c:8\n");
  EXPECT_EQ(covered(), "4\n");
  for (std::int64_t i = 0; i < 256; ++i) ASSERT_TRUE(saveOne(*store, "d", {{"9", "v"}}));
  EXPECT_EQ(listed(), "a:1 a:2 a:3 b:7 c:8 d:9\n");
  EXPECT_EQ(covered(), "260\n");
  EXPECT_EQ(shellAnswer(path_, "PRAGMA integrity_check"), "ok\n");
}

// A device's scan is a range search on the (imei, ts) index, in its order:
// no scan of every record and no sort (a single step in the plan).
TEST_F(StoreTest, DeviceScansSearchTheIMEITimeIndexInOrder) {
  openOrFail(path_);
  Peer peer(path_);
  const auto plan = peer.query(
      "EXPLAIN QUERY PLAN SELECT id, raw_id, imei, ts, lat FROM records WHERE imei = '1' AND ts >= 0 AND ts < 1 "
      "ORDER BY imei, ts, id");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].back().find("idx_records_imei_ts (imei=? AND ts>? AND ts<?)"), std::string::npos)
      << plan[0].back();
}

}  // namespace
}  // namespace rovelog
