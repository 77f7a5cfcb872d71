// The store's meaning on both kinds of database: every case runs against an
// SQLite file and against a PostgreSQL server started for the test, through
// the Store interface, checked with SQL over a connection of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/postgres/pg_connection.hpp"
#include "tracker/payload_decoder.hpp"
#include "store/store.hpp"
#include "store/store_backend_fixture.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;
using testing::fullRecord;

using testing::Backend;
using testing::nameOf;
using testing::StoreBackendTest;

// The oldest reception time, "-" for none, or the error's text.
std::string oldestOf(Store& store) {
  // The read answers in two layers: the outer result says whether it worked, the inner optional
  // whether there was a message at all. Both become text, so a failed read shows as "error: ..."
  // in the comparison and cannot pass for an empty store, which gives "-".
  auto oldest = store.OldestReceivedAt();
  if (!oldest) return "error: " + oldest.error().message;
  return oldest->value_or("-");
}

TEST_P(StoreBackendTest, SaveRawStoresThePublishAsReceived) {
  // The s suffix keeps the length: built from a plain literal the string would end at the leading
  // zero byte and be empty. With it the payload has ten bytes, among them a zero, one that is not
  // valid UTF-8 and a line feed.
  const std::string binary("\x00\xff{\"a\":1}\n"s);
  struct Case {
    const char* topic;
    const char* imei;
    std::string payload;
  };
  const Case cases[] = {
      {"356307042441013/data", "356307042441013", R"({"state":{"reported":{"ts":1}}})"},
      {"/x", "", "p"},                               // an empty IMEI stays an empty text
      {"356307042441013/e", "356307042441013", ""},  // an empty payload stays empty bytes
      {"bin", "bin", binary},
  };
  // Taken before the first save, so it is a lower bound for the reception time of every row
  // written in the loop.
  const auto before = UtcTime::now();
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) {
    auto id = store_->SaveRaw(c.topic, c.imei, c.payload);
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(*id);
    // The payload is fetched as hex digits, since its raw bytes may hold a zero or invalid text.
    // The same row is read again below through MessagePayload, so writing and reading are checked
    // apart from each other.
    const auto row = query("SELECT topic, imei, " + hexColumn("payload") + ", parsed, received_at " +
                           "FROM raw_messages WHERE id = " + std::to_string(*id));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], c.topic);
    EXPECT_EQ(row[0][1], c.imei);
    EXPECT_EQ(row[0][2], testing::hexOf(c.payload));
    EXPECT_EQ(row[0][3], "0");
    // Parsing the stored text and formatting it again has to give the same text. That pins the
    // written form itself, not just the moment it stands for.
    const auto at = parseRfc3339(row[0][4]);
    ASSERT_TRUE(at) << row[0][4];
    EXPECT_GE(*at, before);
    EXPECT_EQ(formatTimestamp(*at), row[0][4]);  // the store's own text form
    EXPECT_EQ(row[0][4].back(), 'Z');
    auto payload = store_->MessagePayload(*id);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, std::optional<std::string>(c.payload));
  }
  // The ids count from 1 without gaps, which holds because each test starts on a database of its
  // own.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(query("SELECT id FROM raw_messages ORDER BY id"), (Rows{{"1"}, {"2"}, {"3"}, {"4"}}));
}

TEST_P(StoreBackendTest, SaveRecordWritesRecordAndIOInOneGo) {
  const auto rawID = store_->SaveRaw("356307042441013/data", "356307042441013", "{}");
  ASSERT_TRUE(rawID);
  Record bare;
  bare.TS = -5;
  Record odd;  // IO keys and values are bytes, whatever they hold
  odd.TS = 7;
  // The second pair has an empty key with an empty value. It must come back as an entry of its own
  // and not be dropped as nothing.
  odd.IO = {{"k\xff", "v\x01\xfe"}, {"", ""}};
  // Each save answers with the id of the row it wrote.
  std::vector<std::int64_t> ids;
  Record full = fullRecord();
  for (const Record* r : {&full, &bare, &odd}) {
    const auto id = store_->SaveRecord(*rawID, "356307042441013", *r);
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(*id);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));

  // Fields that a Record leaves unset are NULL in the row, and the checking connection shows NULL
  // as the text "NULL". The negative time -5 is an ordinary value. All three rows share raw_id 1,
  // since one raw message may carry several records.
  EXPECT_EQ(query("SELECT id, raw_id, imei, ts, sats, event_id, priority FROM records ORDER BY id"),
            (Rows{{"1", "1", "356307042441013", "1700000000123", "11", "239", "1"},
                  {"2", "1", "356307042441013", "-5", "NULL", "NULL", "NULL"},
                  {"3", "1", "356307042441013", "7", "NULL", "NULL", "NULL"}}));
  // The real columns as numbers: their text forms differ between the two.
  const Rows reals = query("SELECT lat, lon, alt, angle, speed FROM records ORDER BY id");
  ASSERT_EQ(reals.size(), 3u);
  const double fullReals[] = {52.520008, 13.404954, 34.5, 270, 48.5};
  ASSERT_EQ(reals[0].size(), std::size(fullReals));
  // The comparison is exact, without a tolerance: the text that comes out of the database must
  // carry enough digits to give the very same double, such as 52.520008.
  for (std::size_t i = 0; i < std::size(fullReals); ++i) EXPECT_EQ(std::stod(reals[0][i]), fullReals[i]) << i;
  EXPECT_EQ(reals[1], std::vector<std::string>(5, "NULL"));
  EXPECT_EQ(reals[2], std::vector<std::string>(5, "NULL"));
  // The rows are sorted by the bytes of the key, so "16" comes before "239" and "pwr", and the
  // empty key before "k\xff". Record 2 has no IO values and so no rows here.
  EXPECT_EQ(query("SELECT record_id, " + hexColumn("io_key") + ", " + hexColumn("value") +
                  " FROM record_io ORDER BY record_id, io_key"),
            (Rows{{"1", testing::hexOf("16"), testing::hexOf("123456")},
                  {"1", testing::hexOf("239"), testing::hexOf("1")},
                  {"1", testing::hexOf("pwr"), testing::hexOf("12.5")},
                  {"3", "", ""},
                  {"3", testing::hexOf("k\xff"), testing::hexOf("v\x01\xfe")}}));

  const std::pair<std::int64_t, Record> expected[] = {{1, fullRecord()}, {2, bare}, {3, odd}};
  for (const auto& [id, record] : expected) {
    auto read = store_->RecordByID(id);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value()) << id;
    EXPECT_EQ((*read)->record, record) << id;
    EXPECT_EQ((*read)->rawID, *rawID);
    EXPECT_EQ((*read)->IMEI, "356307042441013");
  }
  // An id that does not exist is a successful read with an empty optional, not an error.
  auto none = store_->RecordByID(99);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Each record takes its own reading of the clock, after the raw message's.
  const auto raw = parseRfc3339(value("SELECT received_at FROM raw_messages"));
  const auto first = parseRfc3339(value("SELECT received_at FROM records WHERE id = 1"));
  const auto second = parseRfc3339(value("SELECT received_at FROM records WHERE id = 2"));
  // All three must have parsed before the comparisons below dereference them. Those allow
  // equality, since two readings of the clock can fall on the same moment.
  ASSERT_TRUE(raw && first && second);
  EXPECT_LE(*raw, *first);
  EXPECT_LE(*first, *second);
}

// The decoders' records go in without IO maps: numbers, bytes and texts
// become the same values a Record carries.
TEST_P(StoreBackendTest, DecodedRecordsReadBackAsTheirRecords) {
  const std::string payloads[] = {
      testing::codec8ExtendedRecord(),
      R"([{"ts":1,"latlng":"54.1,25.2","66":12850,"a\u00e9":"\u00fcber","n":null,"":"empty key"},{"ts":2,"9":"x"}])",
  };
  // One object serves both payloads, so decodePayload has to replace what the previous call left.
  // If it appended, the second round would save the first payload's record again and four records
  // would be expected instead of three.
  DecodedRecords decoded;
  std::vector<std::pair<std::int64_t, Record>> expected;
  for (const std::string& payload : payloads) {
    const auto rawID = store_->SaveRaw("356307042441013/data", "356307042441013", payload);
    ASSERT_TRUE(rawID);
    ASSERT_TRUE(decodePayload(payload, decoded).status.has_value());
    const std::vector<Record> records = toRecords(decoded);
    // decoded[i] is what gets saved and records[i], its converted form, is what must be read back,
    // so the two sequences have to run in step.
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      ASSERT_TRUE(store_->SaveRecord(*rawID, "356307042441013", decoded[i]));
      // The expected id is worked out from the number of records saved so far: the first is 1,
      // then 2 and 3. This relies on the fresh database and on no save having failed before.
      expected.emplace_back(static_cast<std::int64_t>(expected.size() + 1), records[i]);
    }
  }
  ASSERT_EQ(expected.size(), 3u);
  // This is the largest unsigned 64-bit number. It does not fit a signed integer, so any detour
  // through one on the way to the database would change the text.
  EXPECT_EQ(expected[0].second.IO.at("11"), "18446744073709551615");
  EXPECT_EQ(expected[0].second.IO.at("385"), "0ab000ff");
  for (const auto& [id, record] : expected) {
    auto read = store_->RecordByID(id);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value()) << id;
    EXPECT_EQ((*read)->record, record) << id;
  }
}

TEST_P(StoreBackendTest, FailedIOInsertRollsTheWholeRecordBack) {
  const auto rawID = store_->SaveRaw("1/data", "1", "{}");
  ASSERT_TRUE(rawID);
  // This record goes in before the trigger exists. Its one row and three IO values are the
  // baseline that the refused save further down must leave untouched.
  ASSERT_TRUE(store_->SaveRecord(*rawID, "1", fullRecord()));
  // The trigger refuses the key "pwr" and lets the record's other two keys, "16" and "239", pass.
  // The record's own row is acceptable too, so whatever the failed save left behind would show in
  // the counts. PostgreSQL needs a function for the trigger to call, while SQLite takes the body
  // in the trigger itself.
  if (onPostgres()) {
    exec("CREATE FUNCTION reject_io() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF NEW.io_key = 'pwr'::bytea THEN RAISE EXCEPTION 'io rejected'; END IF; RETURN NEW; END $$");
    exec("CREATE TRIGGER reject_io BEFORE INSERT ON record_io FOR EACH ROW EXECUTE FUNCTION reject_io()");
  } else {
    exec("CREATE TRIGGER reject_io BEFORE INSERT ON record_io WHEN NEW.io_key = 'pwr' "
         "BEGIN SELECT RAISE(ABORT, 'io rejected'); END");
  }

  const auto failed = store_->SaveRecord(*rawID, "1", fullRecord());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "io rejected");
  EXPECT_EQ(failed.error().domain, onPostgres() ? "postgresql" : "sqlite");
  // Each database's own code for the rejection: a raised exception, an aborted constraint.
  EXPECT_EQ(failed.error().code, onPostgres() ? pg::sqlstateCode("P0001") : SQLITE_CONSTRAINT);
  // The counts are those from before the failed save: neither the record's row nor one of its
  // accepted IO values remains. The raw message stays, as it was saved by an earlier call of its
  // own.
  EXPECT_EQ(value("SELECT COUNT(*) FROM records"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM record_io"), "3");
  EXPECT_EQ(value("SELECT COUNT(*) FROM raw_messages"), "1");

  // The connection is out of the transaction again: later writes stand alone.
  // The id that comes back is that of the row written, whatever the failed
  // one used up of the id sequence (PostgreSQL does not give it back).
  Record noIO = fullRecord();
  // The trigger is still in place, so a record with the "pwr" key would be refused again. Without
  // IO values no row reaches record_io and the save can succeed.
  noIO.IO.clear();
  const auto id = store_->SaveRecord(*rawID, "1", noIO);
  ASSERT_TRUE(id) << id.error().message;
  // The id is compared with the highest one in the table and not with 2, since the refused save
  // may have used up a number.
  EXPECT_EQ(std::to_string(*id), value("SELECT max(id) FROM records"));
  EXPECT_EQ(store_->LatestRecordID(), *id);
  ASSERT_TRUE(store_->MarkParsed(*rawID));
  EXPECT_EQ(value("SELECT COUNT(*) FROM records"), "2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM record_io"), "3");
  EXPECT_EQ(value("SELECT parsed FROM raw_messages"), "1");
}

TEST_P(StoreBackendTest, MarkParsedSetsTheFlagAndIgnoresUnknownIDs) {
  const auto a = store_->SaveRaw("a", "a", "");
  const auto b = store_->SaveRaw("b", "b", "");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store_->MarkParsed(*b));
  // Marking a message a second time succeeds and changes nothing. Neither does the call for 999
  // fail, although no such row exists, and the check below shows that message 1 kept its 0.
  ASSERT_TRUE(store_->MarkParsed(*b));
  EXPECT_TRUE(store_->MarkParsed(999));
  EXPECT_EQ(query("SELECT id, parsed FROM raw_messages ORDER BY id"), (Rows{{"1", "0"}, {"2", "1"}}));
}

TEST_P(StoreBackendTest, EmptyDatabaseReadsAsNothing) {
  EXPECT_EQ(store_->RecentMessages("", 200, 0), std::vector<WebMessage>{});
  EXPECT_EQ(store_->RecentMessages("123", 200, 0), std::vector<WebMessage>{});
  EXPECT_EQ(store_->CountMessages(""), 0);
  EXPECT_EQ(store_->KnownIMEIs(), std::vector<std::string>{});
  EXPECT_EQ(store_->RecentRecords(10), std::vector<DumpRow>{});
  // A negative limit stands for no limit, which on an empty database still gives an empty list.
  EXPECT_EQ(store_->RecentRecords(-1), std::vector<DumpRow>{});
  EXPECT_EQ(oldestOf(*store_), "-");
  const auto payload = store_->MessagePayload(1);
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->has_value());
}

TEST_P(StoreBackendTest, ReopenKeepsTheRows) {
  ASSERT_TRUE(store_->SaveRaw("a", "a", "x"));
  ASSERT_TRUE(store_->Close());
  auto again = testing::openOrFail(database_);
  EXPECT_EQ(again->CountMessages(""), 1);
  // The second message gets id 2: the numbering goes on from the rows already in the database and
  // does not start over with the new Store object.
  EXPECT_EQ(again->SaveRaw("b", "b", "y"), 2);
}

// Rows as the web page and dump read them, including rows that only another
// writer could have left (NULL imei, an unreadable time stamp).
class StoreBackendReadTest : public StoreBackendTest {
 protected:
  void SetUp() override {
    StoreBackendTest::SetUp();
    // A skip in the base SetUp leaves only that function. Without this check the code would go on
    // to exec(), which on PostgreSQL uses pgPeer_, and that is still null when there is no server.
    if (IsSkipped()) return;
    // The ids are given by hand so that the tests can name the rows. Inserting explicit ids does
    // not move PostgreSQL's id sequence, so a row added later in these tests should bring its own
    // id too, or it may collide with one of these.
    exec("INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) VALUES "
         "(1, '2024-05-01T10:00:00Z', '9/a', '9', " + bytesLiteral("7B7D") + ", 1),"
         "(2, '2024-05-01T10:00:01.5Z', '10/a', '10', " + bytesLiteral("") + ", 0),"
         "(3, 'gestern', 'n/a', NULL, " + bytesLiteral("6E") + ", 0),"
         "(4, '2024-05-01T12:00:00.000000001+02:00', '/a', '', " + bytesLiteral("65") + ", 0),"
         "(5, '2024-05-01T10:00:03Z', '9/b', '9', " + bytesLiteral("7B7D") + ", 1)");
    // Message 1 has two records, the first with a latitude but no longitude, and message 5 has
    // one. Messages 2 to 4 have none, so they cover the case of a message without a record.
    exec("INSERT INTO records (id, raw_id, imei, ts, received_at, lat, lon, speed, event_id) VALUES "
         "(1, 1, '9', 1000, 'x', 52.5, NULL, 0, 0),"
         "(2, 1, '9', 2000, 'x', 1, 2, 3, NULL),"
         "(3, 5, '9', -1, 'x', 48.1, 11.5, 2.5, 7)");
    exec("INSERT INTO record_io (record_id, io_key, value) VALUES (3, '9', 'a'), (3, '10', 'b'), (3, 'x', 'c')");
  }
};

TEST_P(StoreBackendReadTest, RecentMessagesNewestFirstWithTheFirstRecord) {
  // Newest means the highest id, not the latest reception time: message 4 was received at
  // 10:00:00.000000001 UTC and still comes before message 2 from 10:00:01.5.
  auto all = store_->RecentMessages("", 200, 0);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 5u);
  const WebMessage& newest = (*all)[0];
  EXPECT_EQ(newest.ID, 5);
  EXPECT_EQ(newest.IMEI, "9");
  EXPECT_EQ(newest.Topic, "9/b");
  EXPECT_EQ(newest.Payload, "{}");
  EXPECT_TRUE(newest.Parsed);
  // -1 is a real device time here and not a mark for a missing one. A missing time is an empty
  // optional, as for message 3 below.
  EXPECT_EQ(newest.DeviceTS, -1);
  EXPECT_EQ(newest.Lat, 48.1);
  EXPECT_EQ(newest.Lon, 11.5);
  EXPECT_EQ(newest.Speed, 2.5);
  EXPECT_EQ(newest.IO, (std::map<std::string, std::string>{{"10", "b"}, {"9", "a"}, {"x", "c"}}));
  EXPECT_EQ(formatTimestamp(newest.ReceivedAt), "2024-05-01T10:00:03Z");

  const WebMessage& offsetTime = (*all)[1];
  EXPECT_EQ(offsetTime.IMEI, "");
  // The row holds 12:00:00.000000001+02:00. Two hours are taken off to reach UTC and the single
  // nanosecond must survive.
  EXPECT_EQ(formatTimestamp(offsetTime.ReceivedAt), "2024-05-01T10:00:00.000000001Z");

  const WebMessage& unreadable = (*all)[2];
  EXPECT_EQ(unreadable.IMEI, "");  // NULL column
  // A time stamp that cannot be read becomes the zero time, and the message is still listed. One
  // bad row does not make the whole page fail.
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
  // A stored speed of 0 must come back as a set value. Testing the field for truth would only ask
  // whether it is present, so the number itself is compared.
  EXPECT_EQ(oldest.Speed, 0.0);
  EXPECT_TRUE(oldest.IO.empty());
}

// The page shows the IO values of the first record only, never mixed with a
// later record's.
TEST_P(StoreBackendReadTest, RecentMessagesCarryTheFirstRecordsIO) {
  exec("INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) VALUES "
       "(6, '2024-05-01T10:00:04Z', '9/c', '9', " + bytesLiteral("7B7D") + ", 1)");
  // Record 5 is inserted before record 4, so a read that takes rows in the order of their
  // insertion would pick the wrong one. The first record is the one with the lowest id.
  exec("INSERT INTO records (id, raw_id, imei, ts, received_at) VALUES (5, 6, '9', 2, 'x'), (4, 6, '9', 1, 'x')");
  // Both records have the key "66", with different values, and only the later one has "1". A mix
  // of the two would show either as the wrong value for "66" or as an additional key.
  exec("INSERT INTO record_io (record_id, io_key, value) VALUES (5, '66', 'later'), (5, '1', 'later'),"
       " (4, '66', '12850'), (4, '239', '1')");
  auto page = store_->RecentMessages("9", 1, 0);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].DeviceTS, 1);
  EXPECT_EQ((*page)[0].IO, (std::map<std::string, std::string>{{"239", "1"}, {"66", "12850"}}));
}

TEST_P(StoreBackendReadTest, FilterLimitAndOffset) {
  struct Case {
    const char* imei;
    std::int64_t limit, offset;
    std::vector<std::int64_t> ids;
    std::int64_t count;
  };
  // A limit of -1 means all rows, and an offset of -3 acts like 0. An offset of 5 is past the end
  // and gives an empty page, while the count stays 5 because it knows neither limit nor offset.
  // For "9" with limit 1 and offset 1, message 5 is skipped and message 1 remains. The filter
  // compares the whole IMEI: "1" does not find "10", and "90" does not find "9".
  const Case cases[] = {
      {"", 2, 0, {5, 4}, 5},  {"", 2, 2, {3, 2}, 5},   {"", 10, 5, {}, 5},  {"", -1, 0, {5, 4, 3, 2, 1}, 5},
      {"", 2, -3, {5, 4}, 5}, {"9", 200, 0, {5, 1}, 2}, {"9", 1, 1, {1}, 2}, {"1", 200, 0, {}, 0},
      {"90", 200, 0, {}, 0},  {"10", 200, 0, {2}, 1},
  };
  for (const Case& c : cases) {
    auto messages = store_->RecentMessages(c.imei, c.limit, c.offset);
    ASSERT_TRUE(messages) << messages.error().message;
    std::vector<std::int64_t> ids;
    for (const WebMessage& m : *messages) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.ids) << "imei=" << c.imei << " limit=" << c.limit << " offset=" << c.offset;
    EXPECT_EQ(store_->CountMessages(c.imei), c.count) << c.imei;
  }
}

TEST_P(StoreBackendReadTest, KnownIMEIsPayloadsAndTheOldestMessage) {
  // Each IMEI is listed once although "9" has two messages, and the NULL and the empty one are
  // left out. The order is that of text, so "10" stands before "9".
  EXPECT_EQ(store_->KnownIMEIs(), (std::vector<std::string>{"10", "9"}));
  // Message 2 exists with an empty payload and gives an empty string. The ids 99 and -1 have no
  // row and give no value, and callers can tell the two apart.
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {1, "{}"}, {2, ""}, {99, std::nullopt}, {-1, std::nullopt}};
  for (const auto& [id, expected] : cases) {
    auto payload = store_->MessagePayload(id);
    ASSERT_TRUE(payload) << id;
    EXPECT_EQ(*payload, expected) << id;
  }
  EXPECT_EQ(oldestOf(*store_), "2024-05-01T10:00:00Z");
}

TEST_P(StoreBackendReadTest, RecentRecordsWithTheirIO) {
  auto all = store_->RecentRecords(-1);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  // The whole struct is compared, so the fields not set here are checked as well: they must be
  // empty in the row that was read.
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
  // Record 2 lies between the two compared above. It has no IO rows and a NULL event, which must
  // not turn into the event 0 that record 1 really has.
  EXPECT_TRUE((*all)[1].IO.empty());
  EXPECT_FALSE((*all)[1].Event);

  // A limit of 0 gives no rows at all, in contrast to -1, which gives all of them.
  EXPECT_EQ(store_->RecentRecords(0), std::vector<DumpRow>{});
  auto two = store_->RecentRecords(2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].ID, 2);
}

TEST_P(StoreBackendTest, ClosedStoreRefusesEveryCall) {
  ASSERT_TRUE(store_->Close());
  // Closing again is allowed and succeeds. The calls that follow must each answer with an error.
  EXPECT_TRUE(store_->Close());
  EXPECT_FALSE(store_->SaveRaw("a", "a", "b"));
  EXPECT_FALSE(store_->SaveRecord(1, "a", Record{}));
  EXPECT_FALSE(store_->MarkParsed(1));
  EXPECT_FALSE(store_->RecentMessages("", 1, 0));
  EXPECT_FALSE(store_->CountMessages(""));
  EXPECT_FALSE(store_->KnownIMEIs());
  EXPECT_FALSE(store_->MessagePayload(1));
  EXPECT_FALSE(store_->RecentRecords(1));
  EXPECT_FALSE(store_->RecordByID(1));
  EXPECT_FALSE(store_->RecordsAfter(0, "", 1));
  EXPECT_FALSE(store_->LatestRecordID());
  EXPECT_FALSE(store_->OpenReadSession());
  EXPECT_FALSE(store_->FleetLatest(1));
  EXPECT_FALSE(store_->AddAccount(Account{"a", "viewer", "h", 1}));
  EXPECT_FALSE(store_->Accounts());
  EXPECT_FALSE(store_->AccountByName("a"));
  EXPECT_FALSE(store_->HasAccounts());
  EXPECT_FALSE(store_->RemoveAccount("a"));
  EXPECT_FALSE(store_->SetAccountPassword("a", "h"));
  EXPECT_FALSE(store_->AddLoginSession(LoginSession{"t", "a", 1}));
  EXPECT_FALSE(store_->LoginSessionByHash("t"));
  EXPECT_FALSE(store_->TouchLoginSession("t", 1));
  EXPECT_FALSE(store_->RemoveLoginSession("t"));
  EXPECT_FALSE(store_->RemoveLoginSessionsUsedBefore(1));
  // The deadline lies a second ahead, so the refusal comes from the closed store and not from time
  // running out, as the message checked below confirms.
  const auto ping = store_->Ping(std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message, "Datenbank ist geschlossen");
}

TEST_P(StoreBackendTest, IOKeysOfARangeAreItsRecordsOwn) {
  const auto save = [this](const std::string& imei, std::int64_t ts, std::map<std::string, std::string> io) {
    Record r;
    r.TS = ts;
    r.IO = std::move(io);
    // The raw id is 0 and no raw message was saved in this test, so SaveRecord does not ask for
    // one. An ASSERT in a lambda leaves only the lambda: after a failed save the test itself would
    // go on.
    ASSERT_TRUE(store_->SaveRecord(0, imei, r));
  };
  save("a", 1000, {{"66", "1"}, {"239", "1"}});
  save("b", 1000, {{"1", "1"}});
  save("a", 2000, {{"239", "0"}, {"67", "2"}});
  save("a", 3000, {{"66", "2"}});
  // Twenty records of one device share the key "2", at the times 1000 to 1019. The key must still
  // be listed once, and not for ranges that start at 2000.
  for (int i = 0; i < 20; ++i) save("c", 1000 + i, {{"2", "x"}});
  save("a", 9000, {{"9999", "y"}});

  struct Case {
    RecordScan range;
    std::vector<std::string> keys;
    bool known;
    bool has;
  };
  // The end of a range is excluded, so 2000 to 2001 takes just the record at 2000 with "239" and
  // "67". Keys are sorted as text, which puts "239" before "66". Whether a device is known does
  // not depend on the range: "a" has nothing between 4000 and 5000 but is known, while "z" is not.
  const Case cases[] = {
      {{"a", 0, 5000}, {"239", "66", "67"}, true, true},
      {{"a", 0, 10000}, {"239", "66", "67", "9999"}, true, true},
      {{"a", 2000, 2001}, {"239", "67"}, true, true},
      {{"b", 0, 10000}, {"1"}, true, true},
      {{"", 0, 10000}, {"1", "2", "239", "66", "67", "9999"}, false, true},
      {{"", 2000, 10000}, {"239", "66", "67", "9999"}, false, true},
      {{"a", 4000, 5000}, {}, true, false},
      {{"z", 0, 10000}, {}, false, false},
  };
  auto session = store_->OpenReadSession();
  ASSERT_TRUE(session) << session.error().message;
  for (const Case& c : cases) {
    const auto keys = session->ioKeys(c.range);
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ(*keys, c.keys) << c.range.imei << " " << c.range.fromMs << " " << c.range.toMs;
    EXPECT_EQ(session->hasRecords(c.range), c.has) << c.range.imei << " " << c.range.fromMs;
    // An empty IMEI in a range means all devices, so there is no single device to ask about.
    if (!c.range.imei.empty()) {
      EXPECT_EQ(session->knowsDevice(c.range.imei), c.known) << c.range.imei;
    }
  }
}

// A scan of records in a time range: what SaveRecord wrote comes back as the
// same Record, ordered by device, device time and storage order, bounded by
// the range; one device's scan leaves the others out.
TEST_P(StoreBackendTest, ScansReadBackWhatWasSavedInOrder) {
  const auto raw = store_->SaveRaw("356307042441013/data", "356307042441013", "{}");
  const auto other = store_->SaveRaw("490154203237518/data", "490154203237518", "{}");
  ASSERT_TRUE(raw && other);
  Record full = fullRecord();
  full.TS = 3000;
  Record bare;
  bare.TS = 1000;
  Record late = full;
  late.TS = 5000;
  Record same = bare;
  same.TS = 3000;  // the same time as `full`, saved after it: storage order
  for (const Record* r : {&full, &bare, &late, &same}) ASSERT_TRUE(store_->SaveRecord(*raw, "356307042441013", *r));
  ASSERT_TRUE(store_->SaveRecord(*other, "490154203237518", full));

  struct Seen {
    std::vector<Record> records;
    std::vector<std::int64_t> recordIDs, rawIDs;
    std::vector<std::string> imeis;
  };
  const auto scan = [this](RecordScan what, std::size_t stopAfter = SIZE_MAX) {
    Seen seen;
    // The visitor's return value steers the scan: true asks for the next record, false ends it.
    // With stopAfter 2 it answers false on the second record, which has already been collected by
    // then.
    const auto done = store_->ScanRecords(what, [&seen, stopAfter](const ScannedRecord& row) {
      seen.records.push_back(row.record);
      seen.recordIDs.push_back(row.recordID);
      seen.rawIDs.push_back(row.rawID);
      seen.imeis.push_back(row.IMEI);
      return seen.records.size() < stopAfter;
    });
    // An ASSERT cannot stand here, since it returns without a value and this lambda returns Seen.
    EXPECT_TRUE(done) << done.error().message;
    return seen;
  };

  const Seen device = scan({"356307042441013", 0, 10000});
  EXPECT_EQ(device.records, (std::vector<Record>{bare, full, same, late}));
  EXPECT_EQ(device.rawIDs, (std::vector<std::int64_t>{*raw, *raw, *raw, *raw}));
  // The records were saved in the order full, bare, late, same and got the ids 1 to 4. By device
  // time that makes bare (1000), full and same (both 3000, lower id first) and late (5000), hence
  // 2, 1, 4, 3.
  EXPECT_EQ(device.recordIDs, (std::vector<std::int64_t>{2, 1, 4, 3}));
  Record fullWithoutIO = full;
  fullWithoutIO.IO.clear();
  // From 3000 to 3001 only the time 3000 fits. Over all devices that is full and same of the first
  // device and then full of the second, whose IMEI sorts later.
  const Seen all = scan({"", 3000, 3001, RecordScan::IO::None});
  EXPECT_EQ(all.records, (std::vector<Record>{fullWithoutIO, same, fullWithoutIO}));
  EXPECT_EQ(all.imeis, (std::vector<std::string>{"356307042441013", "356307042441013", "490154203237518"}));
  Record fullIgnition = full;
  // Choosing a key narrows the IO values, not the records: same has no IO values at all and is
  // still handed on, with an empty map.
  fullIgnition.IO = {{"239", "1"}};
  EXPECT_EQ(scan({"356307042441013", 3000, 3001, RecordScan::IO::OneKey, "239"}).records,
            (std::vector<Record>{fullIgnition, same}));
  // Several keys: those the record has, in one row each (a key it lacks, or
  // one asked for twice, adds nothing).
  RecordScan keys("356307042441013", 3000, 3001, RecordScan::IO::Keys);
  keys.ioKeys = {"pwr", "12", "239", "pwr"};
  Record fullTwoKeys = full;
  fullTwoKeys.IO = {{"239", "1"}, {"pwr", "12.5"}};
  EXPECT_EQ(scan(keys).records, (std::vector<Record>{fullTwoKeys, same}));
  // The same key list now runs over all devices, and the end of 5001 just takes in late at 5000.
  // The last record expected is the one of the second device, after everything of the first.
  keys.imei.clear();
  keys.toMs = 5001;
  Record lateTwoKeys = fullTwoKeys;
  lateTwoKeys.TS = late.TS;
  EXPECT_EQ(scan(keys).records, (std::vector<Record>{fullTwoKeys, same, lateTwoKeys, fullTwoKeys}));

  struct Case {
    std::int64_t from, to;
    std::vector<std::int64_t> ts;
  };
  const Case cases[] = {
      {1000, 5000, {1000, 3000, 3000}},  // the end is excluded
      {1001, 5001, {3000, 3000, 5000}},  // the start is included
      {6000, 9000, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> ts;
    for (const Record& r : scan({"356307042441013", c.from, c.to}).records) ts.push_back(r.TS);
    EXPECT_EQ(ts, c.ts) << c.from << ".." << c.to;
  }
  EXPECT_EQ(scan({"356307042441013", 0, 10000}, 2).records.size(), 2u);  // the visitor stops it
  EXPECT_TRUE(scan({"000000000000000", 0, 10000}).records.empty());
}

// A scan longer than one batch of the cursor hands on every record once,
// with all its IO values, however the batches cut them.
TEST_P(StoreBackendTest, LongScansHandOnEveryRecordWhole) {
  constexpr int kRecords = 700;
  for (int i = 0; i < kRecords; ++i) {
    Record r;
    r.TS = i;
    r.IO = {{"a", std::to_string(i)}, {"b", "x"}, {"c", "y"}};
    ASSERT_TRUE(store_->SaveRecord(1, "1", r));
  }
  // The counter is also the expected content: record i has the time i and the value i under "a". A
  // record that is missing, doubled or out of order puts the two out of step and clears the flag
  // for good.
  int seen = 0;
  bool whole = true;
  const auto done = store_->ScanRecords({"1", 0, kRecords}, [&](const ScannedRecord& row) {
    whole = whole && row.record.TS == seen && row.record.IO.size() == 3 && row.record.IO.at("a") == std::to_string(seen);
    ++seen;
    return true;
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(seen, kRecords);
  EXPECT_TRUE(whole);
}

// A scan holds neither the store nor a write lock: the ingest goes on while a
// long export reads, and the scan sees the database as it was at its start.
TEST_P(StoreBackendTest, ScansLetWritesGoOnAndReadOneSnapshot) {
  const auto raw = store_->SaveRaw("t", "356307042441013", "{}");
  ASSERT_TRUE(raw);
  Record r;
  for (r.TS = 0; r.TS < 3; ++r.TS) ASSERT_TRUE(store_->SaveRecord(*raw, "356307042441013", r));
  std::vector<std::int64_t> seen;
  const auto done = store_->ScanRecords({"356307042441013", 0, 100}, [&](const ScannedRecord& row) {
    seen.push_back(row.record.TS);
    Record later;
    // The new records get the times 50, 51 and 52, inside the scanned range of 0 to 100. Without a
    // snapshot the scan could meet them after the first three and seen would grow beyond 0, 1, 2.
    later.TS = 50 + row.record.TS;
    const auto saved = store_->SaveRecord(*raw, "356307042441013", later);  // would deadlock on a held store
    EXPECT_TRUE(saved) << saved.error().message;
    return true;
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM records"), "6");

  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->ScanRecords({}, [](const ScannedRecord&) { return true; }));
}

TEST_P(StoreBackendTest, PruneDeletesTheOldestRunWithItsRecordsAndIO) {
  const char* times[] = {"2024-01-01T00:00:00Z", "2024-01-02T00:00:00.5Z", "2024-01-03T00:00:00Z",
                         "2024-01-01T00:00:00Z"};
  for (const char* t : times) {
    exec("INSERT INTO raw_messages (received_at, topic, imei, payload, parsed) VALUES ('"s + t + "', 't', '1', " +
         bytesLiteral("7B7D") + ", 1)");
    // The highest id is that of the message just inserted, as nothing else writes here. The record
    // is tied to it, and the IO value to the record in the same way, so every message carries
    // exactly one of each.
    const std::string raw = value("SELECT max(id) FROM raw_messages");
    exec("INSERT INTO records (raw_id, imei, ts, received_at) VALUES (" + raw + ", '1', 0, 'x')");
    exec("INSERT INTO record_io (record_id, io_key, value) VALUES ((SELECT max(id) FROM records), 'k', 'v')");
  }
  // Before the second's own second: the first goes; the fourth, as old, waits behind the third.
  const auto batch = store_->PruneOldest(*parseRfc3339("2024-01-02T00:00:00.9Z"), 10);
  ASSERT_TRUE(batch) << batch.error().message;
  // The second message was received at .5 of the very second in which the bound lies at .9. It is
  // earlier than the bound and stays nonetheless: only messages from before that whole second go.
  EXPECT_EQ(batch->messages, 1);
  EXPECT_EQ(batch->records, 1);
  EXPECT_EQ(batch->ioValues, 1);
  EXPECT_FALSE(batch->more);
  const auto bounded = store_->PruneOldest(*parseRfc3339("2025-01-01T00:00:00Z"), 2);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->messages, 2);
  // The limit of 2 is used up by the second and third message. The fourth is older than the bound
  // as well and still there, so the answer says that another call has work to do.
  EXPECT_TRUE(bounded->more);
  EXPECT_EQ(oldestOf(*store_), "2024-01-01T00:00:00Z");
  EXPECT_EQ(value("SELECT count(*) FROM records"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM record_io"), "1");
}

TEST_P(StoreBackendTest, PingAnswersWhileOpen) {
  EXPECT_TRUE(store_->Ping(std::chrono::steady_clock::now() + 1s));
}

// Writers of many threads at once: every call commits, nothing is lost or
// doubled, each record's id comes back to the thread that wrote it, and
// readers go on beside them.
TEST_P(StoreBackendTest, ManyWritersAndReadersShareOneStore) {
  constexpr int kWriters = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Per writer, "id imei ts" of each record it saved.
  std::vector<std::vector<std::string>> saved(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, since the loop goes on changing w while the thread
    // runs. The rest is shared by reference and outlives the threads, which are joined before the
    // test ends.
    threads.emplace_back([&, w] {
      const std::string imei = "imei" + std::to_string(w);
      for (int i = 0; i < kEach; ++i) {
        auto raw = store_->SaveRaw(imei + "/data", imei, "{}");
        if (!raw) {
          ++failures;
          continue;
        }
        Record r;
        r.TS = i;
        r.IO = {{"n", std::to_string(i)}};
        const auto id = store_->SaveRecord(*raw, imei, r);
        // Each thread appends only to its own inner vector, and the outer one keeps its size from
        // the start, so no lock is needed. Only the failure counter is shared for writing and
        // therefore atomic.
        if (id) saved[static_cast<std::size_t>(w)].push_back(fmt::format("{} {} {}", *id, imei, i));
        // Without an id the second half is not evaluated, so a failed save counts as one failure
        // and its message stays unmarked.
        if (!id || !store_->MarkParsed(*raw)) ++failures;
        if (i % 5 == 0 && !store_->RecentMessages(imei, 10, 0)) ++failures;
      }
    });
  }
  // The join has to come first: only after it are the failure count and the vectors final and free
  // to read without a lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> returned;
  for (const auto& each : saved) returned.insert(returned.end(), each.begin(), each.end());
  std::vector<std::string> stored;
  for (const auto& row : query("SELECT id, imei, ts FROM records"))
    stored.push_back(fmt::format("{} {} {}", row[0], row[1], row[2]));
  // The threads interleave differently in each run, so both lists are sorted before they are
  // compared. Equal lists mean that each returned id belongs to the row with that writer's IMEI
  // and time, with none missing or doubled.
  std::sort(returned.begin(), returned.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(returned, stored);
  EXPECT_EQ(store_->CountMessages(""), kWriters * kEach);
  // Eight writers with 25 rounds each make 200. Counting distinct ids with the flag set shows that
  // each MarkParsed reached its own message.
  EXPECT_EQ(value("SELECT count(DISTINCT id) FROM raw_messages WHERE parsed = 1"), std::to_string(kWriters * kEach));
  EXPECT_EQ(value("SELECT count(*) FROM records"), std::to_string(kWriters * kEach));
  EXPECT_EQ(value("SELECT count(*) FROM record_io"), std::to_string(kWriters * kEach));
  EXPECT_EQ(store_->KnownIMEIs()->size(), static_cast<std::size_t>(kWriters));
}

// Each test of the suite runs once per backend, with nameOf giving the readable suffix. The
// PostgreSQL runs are skipped in SetUp where no server is to be had.
INSTANTIATE_TEST_SUITE_P(Backends, StoreBackendTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), nameOf);
// The derived fixture is a suite of its own and does not inherit the instantiation above. Without
// this one its tests would not run on either database.
INSTANTIATE_TEST_SUITE_P(Backends, StoreBackendReadTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         nameOf);

}  // namespace
}  // namespace rovelog
