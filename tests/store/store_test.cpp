// The message store against real database files: schema, writes and reads,
// checked with SQL over a connection of its own.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "tracker/decoded_records.hpp"
#include "store/store_sql.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using testing::Peer;
using testing::TempDir;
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

Record fullRecord() {
  Record r;
  r.TS = 1'700'000'000'123;
  r.Lat = 52.520008;
  r.Lon = 13.404954;
  r.Alt = 34.5;
  r.Angle = 270;
  r.Speed = 48.5;
  r.Sats = 11;
  r.Event = 239;
  r.Priority = 1;
  r.IO = {{"16", "123456"}, {"239", "1"}, {"pwr", "12.5"}};
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("rovelog.db");
};

TEST_F(StoreTest, OpenCreatesTheSchemaInWalMode) {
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
                       "('idx_records_raw_id', 'idx_raw_messages_imei')"),
            "2");
}

TEST_F(StoreTest, PlannerStatisticsForTheImeiIndexAreWrittenOnceAndKept) {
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
  Peer(path_).exec("DROP INDEX idx_records_raw_id; DROP INDEX idx_raw_messages_imei;");
  auto store = openOrFail(path_);
  Peer peer(path_);
  EXPECT_EQ(peer.value("SELECT topic FROM raw_messages"), "123/data");
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                       "('idx_records_raw_id', 'idx_raw_messages_imei')"),
            "2");
  const auto plan = peer.query("EXPLAIN QUERY PLAN SELECT ts FROM records WHERE raw_id = 1 ORDER BY id LIMIT 1");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].back().find("USING INDEX idx_records_raw_id"), std::string::npos) << plan[0].back();
}

TEST_F(StoreTest, OpenFailuresCarrySqlitesOwnError) {
  const std::string notSqlite = dir_.file("notes.txt");
  std::ofstream(notSqlite) << "this is no database, just some text that is long enough to be read\n";
  const std::string directory = dir_.file("subdir");
  std::filesystem::create_directory(directory);
  struct Case {
    const char* name;
    std::string path;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"not an SQLite file", notSqlite, SQLITE_NOTADB, "file is not a database"},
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

TEST_F(StoreTest, SaveRawStoresThePublishAsReceived) {
  auto store = openOrFail(path_);
  const std::string binary("\x00\xff{\"a\":1}\n"s);
  struct Case {
    const char* topic;
    const char* imei;
    std::string payload;
  };
  const Case cases[] = {
      {"356307042441013/data", "356307042441013", R"({"state":{"reported":{"ts":1}}})"},
      {"/x", "", "p"},          // an empty IMEI stays text
      {"356307042441013/e", "356307042441013", ""},  // an empty payload stays a BLOB
      {"bin", "bin", binary},
  };
  const auto before = UtcTime::now();
  for (const Case& c : cases) {
    auto id = store->SaveRaw(c.topic, c.imei, c.payload);
    ASSERT_TRUE(id) << id.error().message;
    Peer peer(path_);
    const auto row = peer.query("SELECT topic, typeof(imei), imei, typeof(payload), hex(payload), parsed, received_at "
                                "FROM raw_messages WHERE id = " + std::to_string(*id));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], c.topic);
    EXPECT_EQ(row[0][1], "text");
    EXPECT_EQ(row[0][2], c.imei);
    EXPECT_EQ(row[0][3], "blob");
    EXPECT_EQ(row[0][4], hexOf(c.payload));
    EXPECT_EQ(row[0][5], "0");
    const auto at = parseRfc3339(row[0][6]);
    ASSERT_TRUE(at) << row[0][6];
    EXPECT_GE(*at, before);
    EXPECT_EQ(row[0][6].back(), 'Z');
  }
  Peer peer(path_);
  EXPECT_EQ(peer.value("SELECT group_concat(id) FROM (SELECT id FROM raw_messages ORDER BY id)"), "1,2,3,4");
}

TEST_F(StoreTest, SaveRecordWritesRecordAndIOInOneGo) {
  auto store = openOrFail(path_);
  const auto rawID = store->SaveRaw("356307042441013/data", "356307042441013", "{}");
  ASSERT_TRUE(rawID);
  Record bare;
  bare.TS = -5;
  ASSERT_TRUE(store->SaveRecord(*rawID, "356307042441013", fullRecord()));
  ASSERT_TRUE(store->SaveRecord(*rawID, "356307042441013", bare));

  Peer peer(path_);
  const auto rows = peer.query(
      "SELECT id, raw_id, imei, ts, lat, lon, alt, angle, speed, sats, event_id, priority, typeof(lat), "
      "typeof(sats) FROM records ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "1", "356307042441013", "1700000000123", "52.520008",
                                                "13.404954", "34.5", "270.0", "48.5", "11", "239", "1", "real",
                                                "integer"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "1", "356307042441013", "-5", "NULL", "NULL", "NULL", "NULL",
                                                "NULL", "NULL", "NULL", "NULL", "null", "null"}));
  EXPECT_EQ(peer.query("SELECT record_id, io_key, value FROM record_io ORDER BY record_id, io_key"),
            (Peer::Rows{{"1", "16", "123456"}, {"1", "239", "1"}, {"1", "pwr", "12.5"}}));
  // Each record takes its own reading of the clock, after the raw message's.
  const auto times = peer.query("SELECT received_at FROM raw_messages UNION ALL SELECT received_at FROM records");
  ASSERT_EQ(times.size(), 3u);
  const auto raw = parseRfc3339(times[0][0]), first = parseRfc3339(times[1][0]), second = parseRfc3339(times[2][0]);
  ASSERT_TRUE(raw && first && second);
  EXPECT_LE(*raw, *first);
  EXPECT_LE(*first, *second);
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

TEST_F(StoreTest, FailedIOInsertRollsTheWholeRecordBack) {
  auto store = openOrFail(path_);
  const auto rawID = store->SaveRaw("1/data", "1", "{}");
  ASSERT_TRUE(rawID);
  ASSERT_TRUE(store->SaveRecord(*rawID, "1", fullRecord()));
  Peer peer(path_);
  peer.exec("CREATE TRIGGER reject_io BEFORE INSERT ON record_io WHEN NEW.io_key = 'pwr' "
            "BEGIN SELECT RAISE(ABORT, 'io rejected'); END");

  const auto failed = store->SaveRecord(*rawID, "1", fullRecord());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "io rejected");
  EXPECT_TRUE(failed.error().is("sqlite", SQLITE_CONSTRAINT));
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM records"), "1");
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM record_io"), "3");
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM raw_messages"), "1");

  // The connection is out of the transaction again: later writes stand alone.
  Record noIO = fullRecord();
  noIO.IO.clear();
  ASSERT_TRUE(store->SaveRecord(*rawID, "1", noIO));
  ASSERT_TRUE(store->MarkParsed(*rawID));
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM records"), "2");
  EXPECT_EQ(peer.value("SELECT COUNT(*) FROM record_io"), "3");
  EXPECT_EQ(peer.value("SELECT parsed FROM raw_messages"), "1");
}

TEST_F(StoreTest, MarkParsedSetsTheFlagAndIgnoresUnknownIDs) {
  auto store = openOrFail(path_);
  const auto a = store->SaveRaw("a", "a", "");
  const auto b = store->SaveRaw("b", "b", "");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store->MarkParsed(*b));
  ASSERT_TRUE(store->MarkParsed(*b));
  EXPECT_TRUE(store->MarkParsed(999));
  EXPECT_EQ(Peer(path_).query("SELECT id, parsed FROM raw_messages ORDER BY id"), (Peer::Rows{{"1", "0"}, {"2", "1"}}));
}

TEST_F(StoreTest, EmptyDatabaseReadsAsNothing) {
  auto store = openOrFail(path_);
  EXPECT_EQ(store->RecentMessages("", 200, 0), std::vector<WebMessage>{});
  EXPECT_EQ(store->RecentMessages("123", 200, 0), std::vector<WebMessage>{});
  EXPECT_EQ(store->CountMessages(""), 0);
  EXPECT_EQ(store->KnownIMEIs(), std::vector<std::string>{});
  EXPECT_EQ(store->RecentRecords(10), std::vector<DumpRow>{});
  EXPECT_EQ(store->RecentRecords(-1), std::vector<DumpRow>{});
  const auto payload = store->MessagePayload(1);
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->has_value());
}

// Rows as the web page and dump read them, including rows that only another
// writer could have left (NULL imei, an unreadable time stamp).
class StoreReadTest : public StoreTest {
 protected:
  void SetUp() override {
    store_ = openOrFail(path_);
    Peer peer(path_);
    peer.exec(
        "INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) VALUES "
        "(1, '2024-05-01T10:00:00Z', '9/a', '9', x'7B7D', 1),"
        "(2, '2024-05-01T10:00:01.5Z', '10/a', '10', x'', 0),"
        "(3, 'gestern', 'n/a', NULL, x'6E', 0),"
        "(4, '2024-05-01T12:00:00.000000001+02:00', '/a', '', x'65', 0),"
        "(5, '2024-05-01T10:00:03Z', '9/b', '9', x'7B7D', 1);"
        "INSERT INTO records (id, raw_id, imei, ts, received_at, lat, lon, speed, event_id) VALUES "
        "(1, 1, '9', 1000, 'x', 52.5, NULL, 0, 0),"
        "(2, 1, '9', 2000, 'x', 1, 2, 3, NULL),"
        "(3, 5, '9', -1, 'x', 48.1, 11.5, 2.5, 7);"
        "INSERT INTO record_io (record_id, io_key, value) VALUES (3, '9', 'a'), (3, '10', 'b'), (3, 'x', 'c');");
  }
  std::shared_ptr<Store> store_;
};

TEST_F(StoreReadTest, RecentMessagesNewestFirstWithTheFirstRecord) {
  auto all = store_->RecentMessages("", 200, 0);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 5u);
  const WebMessage& newest = (*all)[0];
  EXPECT_EQ(newest.ID, 5);
  EXPECT_EQ(newest.IMEI, "9");
  EXPECT_EQ(newest.Topic, "9/b");
  EXPECT_EQ(newest.Payload, "{}");
  EXPECT_TRUE(newest.Parsed);
  EXPECT_EQ(newest.DeviceTS, -1);
  EXPECT_EQ(newest.Lat, 48.1);
  EXPECT_EQ(newest.Lon, 11.5);
  EXPECT_EQ(newest.Speed, 2.5);
  EXPECT_EQ(newest.IO, (std::map<std::string, std::string>{{"10", "b"}, {"9", "a"}, {"x", "c"}}));
  EXPECT_EQ(formatTimestamp(newest.ReceivedAt), "2024-05-01T10:00:03Z");

  const WebMessage& offsetTime = (*all)[1];
  EXPECT_EQ(offsetTime.IMEI, "");
  EXPECT_EQ(formatTimestamp(offsetTime.ReceivedAt), "2024-05-01T10:00:00.000000001Z");

  const WebMessage& unreadable = (*all)[2];
  EXPECT_EQ(unreadable.IMEI, "");  // NULL column
  EXPECT_TRUE(unreadable.ReceivedAt.isZero());
  EXPECT_FALSE(unreadable.DeviceTS);

  const WebMessage& emptyPayload = (*all)[3];
  EXPECT_EQ(emptyPayload.Payload, "");
  EXPECT_FALSE(emptyPayload.Parsed);
  EXPECT_FALSE(emptyPayload.DeviceTS || emptyPayload.Lat || emptyPayload.Lon || emptyPayload.Speed);
  EXPECT_EQ(formatTimestamp(emptyPayload.ReceivedAt), "2024-05-01T10:00:01.5Z");

  // The first record (lowest id) has a latitude without longitude: no position.
  const WebMessage& oldest = (*all)[4];
  EXPECT_EQ(oldest.DeviceTS, 1000);
  EXPECT_FALSE(oldest.Lat);
  EXPECT_FALSE(oldest.Lon);
  EXPECT_EQ(oldest.Speed, 0.0);
  EXPECT_TRUE(oldest.IO.empty());
}

// The page shows the IO values of the first record only, never mixed with a
// later record's.
TEST_F(StoreReadTest, RecentMessagesCarryTheFirstRecordsIO) {
  Peer peer(path_);
  peer.exec(
      "INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) VALUES "
      "(6, '2024-05-01T10:00:04Z', '9/c', '9', x'7B7D', 1);"
      "INSERT INTO records (id, raw_id, imei, ts, received_at) VALUES (5, 6, '9', 2, 'x'), (4, 6, '9', 1, 'x');"
      "INSERT INTO record_io (record_id, io_key, value) VALUES (5, '66', 'later'), (5, '1', 'later'),"
      " (4, '66', '12850'), (4, '239', '1');");
  auto page = store_->RecentMessages("9", 1, 0);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].DeviceTS, 1);
  EXPECT_EQ((*page)[0].IO, (std::map<std::string, std::string>{{"239", "1"}, {"66", "12850"}}));
}

TEST_F(StoreReadTest, FilterLimitAndOffset) {
  struct Case {
    const char* imei;
    std::int64_t limit, offset;
    std::vector<std::int64_t> ids;
    std::int64_t count;
  };
  const Case cases[] = {
      {"", 2, 0, {5, 4}, 5},  {"", 2, 2, {3, 2}, 5},   {"", 10, 5, {}, 5},  {"", -1, 0, {5, 4, 3, 2, 1}, 5},
      {"", 2, -3, {5, 4}, 5}, {"9", 200, 0, {5, 1}, 2}, {"9", 1, 1, {1}, 2}, {"1", 200, 0, {}, 0},
      {"90", 200, 0, {}, 0},  {"10", 200, 0, {2}, 1},
  };
  for (const Case& c : cases) {
    auto messages = store_->RecentMessages(c.imei, c.limit, c.offset);
    ASSERT_TRUE(messages);
    std::vector<std::int64_t> ids;
    for (const WebMessage& m : *messages) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.ids) << "imei=" << c.imei << " limit=" << c.limit << " offset=" << c.offset;
    EXPECT_EQ(store_->CountMessages(c.imei), c.count) << c.imei;
  }
}

TEST_F(StoreReadTest, KnownIMEIsAreDistinctNonEmptyAndByteOrdered) {
  EXPECT_EQ(store_->KnownIMEIs(), (std::vector<std::string>{"10", "9"}));
}

TEST_F(StoreReadTest, MessagePayloadTellsNotFoundApart) {
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {1, "{}"}, {2, ""}, {99, std::nullopt}, {-1, std::nullopt}};
  for (const auto& [id, expected] : cases) {
    auto payload = store_->MessagePayload(id);
    ASSERT_TRUE(payload) << id;
    EXPECT_EQ(*payload, expected) << id;
  }
}

TEST_F(StoreReadTest, RecentRecordsWithTheirIO) {
  auto all = store_->RecentRecords(-1);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  DumpRow newest;
  newest.ID = 3;
  newest.IMEI = "9";
  newest.TS = -1;
  newest.Lat = 48.1;
  newest.Lon = 11.5;
  newest.Speed = 2.5;
  newest.Event = 7;
  newest.IO = {{"10", "b"}, {"9", "a"}, {"x", "c"}};
  EXPECT_EQ((*all)[0], newest);
  DumpRow oldest;
  oldest.ID = 1;
  oldest.IMEI = "9";
  oldest.TS = 1000;
  oldest.Lat = 52.5;  // in a dump row the latitude stands without the longitude
  oldest.Speed = 0;
  oldest.Event = 0;
  EXPECT_EQ((*all)[2], oldest);
  EXPECT_TRUE((*all)[1].IO.empty());
  EXPECT_FALSE((*all)[1].Event);

  EXPECT_EQ(store_->RecentRecords(0), std::vector<DumpRow>{});
  auto two = store_->RecentRecords(2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].ID, 2);
}

TEST_F(StoreTest, ClosedStoreRefusesEveryCall) {
  auto store = openOrFail(path_);
  ASSERT_TRUE(store->Close());
  EXPECT_TRUE(store->Close());
  EXPECT_FALSE(store->SaveRaw("a", "a", "b"));
  EXPECT_FALSE(store->SaveRecord(1, "a", Record{}));
  EXPECT_FALSE(store->MarkParsed(1));
  EXPECT_FALSE(store->RecentMessages("", 1, 0));
  EXPECT_FALSE(store->CountMessages(""));
  EXPECT_FALSE(store->KnownIMEIs());
  EXPECT_FALSE(store->MessagePayload(1));
  EXPECT_FALSE(store->RecentRecords(1));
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

// A scan of records in a time range: what SaveRecord wrote comes back as the
// same Record, ordered by device, device time and storage order, bounded by
// the range; one device's scan leaves the others out.
TEST_F(StoreTest, ScansReadBackWhatWasSavedInOrder) {
  auto store = openOrFail(path_);
  const auto raw = store->SaveRaw("356307042441013/data", "356307042441013", "{}");
  ASSERT_TRUE(raw);
  const auto other = store->SaveRaw("490154203237518/data", "490154203237518", "{}");
  ASSERT_TRUE(other);
  Record full;
  full.TS = 3000;
  full.Lat = 54.68;
  full.Lon = 25.28;
  full.Alt = 112;
  full.Angle = 271;
  full.Speed = 43.5;
  full.Sats = 12;
  full.Event = 239;
  full.Priority = 1;
  full.IO = {{"239", "1"}, {"66", "12850"}};
  Record bare;  // only a time: every optional field stays absent
  bare.TS = 1000;
  Record late = full;
  late.TS = 5000;
  Record same = bare;
  same.TS = 3000;  // the same time as `full`, saved after it: storage order
  for (const Record* r : {&full, &bare, &late, &same}) ASSERT_TRUE(store->SaveRecord(*raw, "356307042441013", *r));
  ASSERT_TRUE(store->SaveRecord(*other, "490154203237518", full));

  struct Seen {
    std::vector<Record> records;
    std::vector<std::int64_t> recordIDs, rawIDs;
    std::vector<std::string> imeis;
  };
  const auto scan = [&store](RecordScan what, std::size_t stopAfter = SIZE_MAX) {
    Seen seen;
    const auto done = store->ScanRecords(what, [&seen, stopAfter](const ScannedRecord& row) {
      seen.records.push_back(row.record);
      seen.recordIDs.push_back(row.recordID);
      seen.rawIDs.push_back(row.rawID);
      seen.imeis.push_back(row.IMEI);
      return seen.records.size() < stopAfter;
    });
    EXPECT_TRUE(done) << done.error().message;
    return seen;
  };

  const Seen device = scan({"356307042441013", 0, 10000});
  EXPECT_EQ(device.records, (std::vector<Record>{bare, full, same, late}));
  EXPECT_EQ(device.rawIDs, (std::vector<std::int64_t>{*raw, *raw, *raw, *raw}));
  EXPECT_EQ(device.recordIDs, (std::vector<std::int64_t>{2, 1, 4, 3}));

  Record fullWithoutIO = full;
  fullWithoutIO.IO.clear();
  const Seen all = scan({"", 3000, 3001, RecordScan::IO::None});
  EXPECT_EQ(all.records, (std::vector<Record>{fullWithoutIO, same, fullWithoutIO}));
  Record fullIgnition = full;
  fullIgnition.IO = {{"239", "1"}};
  EXPECT_EQ(scan({"356307042441013", 3000, 3001, RecordScan::IO::OneKey, "239"}).records,
            (std::vector<Record>{fullIgnition, same}));
  EXPECT_EQ(all.imeis, (std::vector<std::string>{"356307042441013", "356307042441013", "490154203237518"}));

  struct Case {
    std::int64_t from, to;
    std::vector<std::int64_t> ts;
  };
  const std::vector<Case> cases = {
      {1000, 5000, {1000, 3000, 3000}},  // the end is excluded
      {1001, 5001, {3000, 3000, 5000}},  // the start is included
      {6000, 9000, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> ts;
    for (const auto& r : scan({"356307042441013", c.from, c.to}).records) ts.push_back(r.TS);
    EXPECT_EQ(ts, c.ts) << c.from << ".." << c.to;
  }
  EXPECT_EQ(scan({"356307042441013", 0, 10000}, 2).records.size(), 2u);  // the visitor stops it
  EXPECT_TRUE(scan({"000000000000000", 0, 10000}).records.empty());

  // The device's read is a range search on the (imei, ts) index, in its
  // order: no scan of every record and no sort (a single step in the plan).
  Peer peer(path_);
  const auto plan = peer.query(
      "EXPLAIN QUERY PLAN SELECT id, raw_id, imei, ts, lat FROM records WHERE imei = '1' AND ts >= 0 AND ts < 1 "
      "ORDER BY imei, ts, id");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].back().find("idx_records_imei_ts (imei=? AND ts>? AND ts<?)"), std::string::npos)
      << plan[0].back();
}

// A scan holds neither the store nor a write lock: the ingest goes on while a
// long export reads, and the scan sees the database as it was at its start.
TEST_F(StoreTest, ScansLetWritesGoOnAndReadOneSnapshot) {
  auto store = openOrFail(path_);
  const auto raw = store->SaveRaw("t", "356307042441013", "{}");
  ASSERT_TRUE(raw);
  Record r;
  for (r.TS = 0; r.TS < 3; ++r.TS) ASSERT_TRUE(store->SaveRecord(*raw, "356307042441013", r));

  std::vector<std::int64_t> seen;
  const auto done = store->ScanRecords({"356307042441013", 0, 100}, [&](const ScannedRecord& row) {
    seen.push_back(row.record.TS);
    Record later;
    later.TS = 50 + row.record.TS;
    const auto saved = store->SaveRecord(*raw, "356307042441013", later);  // would deadlock on a held store
    EXPECT_TRUE(saved) << saved.error().message;
    return true;
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(Peer(path_).query("SELECT COUNT(*) FROM records")[0][0], "6");

  ASSERT_TRUE(store->Close());
  EXPECT_FALSE(store->ScanRecords({}, [](const ScannedRecord&) { return true; }));
}

}  // namespace
}  // namespace rovelog
