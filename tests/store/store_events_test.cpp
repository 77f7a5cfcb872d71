// Events on both kinds of database, through the Store interface: written
// with their record in one transaction, offline events only while they still
// hold, the reads with their filters, where a device's rules start again, and
// retention. Checked with SQL over a connection of its own.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/postgres/pg_connection.hpp"
#include "store/store.hpp"
#include "store/store_backend_fixture.hpp"

namespace rovelog {
namespace {

using namespace std::string_literals;
using testing::Backend;
using testing::nameOf;
using testing::readOf;

constexpr const char* kA = "356307042441013";
constexpr const char* kB = "490154203237518";

// A record with fixed position and speed, so that time and IO values are all that differ. Two
// calls with the same arguments give equal records, which the origin test uses to compare a whole
// record.
Record recordAt(std::int64_t ts, std::map<std::string, std::string> io = {}) {
  Record r;
  r.TS = ts;
  r.Lat = 52.5;
  r.Lon = 13.4;
  r.Speed = 30;
  r.IO = std::move(io);
  return r;
}

// Tests store through save and read back either with Events or with plain SQL, so a mistake shared
// by the store's writing and reading would still show in the rows.
class StoreEventsTest : public testing::StoreBackendTest {
 protected:
  // A record of `imei` with `events`; its ids.
  SavedRecord save(const std::string& imei, const Record& record, std::vector<NewEvent> events = {}) {
    // The raw message comes first because the record refers to its id. A failed step marks the
    // test as failed and goes on with id 0 or an empty result, as a function returning a value
    // cannot use ASSERT.
    const auto raw = store_->SaveRaw(imei + "/data", imei, "{}");
    EXPECT_TRUE(raw) << raw.error().message;
    auto saved = store_->SaveRecord(raw.value_or(0), imei, record, events);
    EXPECT_TRUE(saved) << saved.error().message;
    return saved.value_or(SavedRecord{});
  }

  // Keeps the order in which the store returned the events, so comparing lists checks sorting as
  // well as filtering.
  std::vector<std::int64_t> idsOf(const EventQuery& q) {
    std::vector<std::int64_t> ids;
    for (const StoredEvent& e : readOf(store_->Events(q))) ids.push_back(e.id);
    return ids;
  }
};

TEST_P(StoreEventsTest, ARecordsEventsAreWrittenWithItInOneTransaction) {
  // Both events carry the same time stamp, so their ids are what keeps them in the order given.
  const SavedRecord saved = save(kA, recordAt(1000, {{"239", "1"}}),
                                 {{1000, "ignition_on", "{}"}, {1000, "geofence_enter", R"({"zone":"Depot „Süd“"})"}});
  ASSERT_EQ(saved.eventIDs.size(), 2u);
  EXPECT_LT(saved.eventIDs[0], saved.eventIDs[1]);
  const std::string record = std::to_string(saved.recordID);
  // The comparison of created_at with received_at runs inside the database, and its result prints
  // as t on PostgreSQL and as 1 on SQLite.
  EXPECT_EQ(query("SELECT e.id, e.imei, e.record_id, e.ts, e.type, e.details, e.created_at = r.received_at "
                  "FROM events e JOIN records r ON r.id = e.record_id ORDER BY e.id"),
            (Rows{{std::to_string(saved.eventIDs[0]), kA, record, "1000", "ignition_on", "{}",
                   onPostgres() ? "t" : "1"},
                  {std::to_string(saved.eventIDs[1]), kA, record, "1000", "geofence_enter",
                   R"({"zone":"Depot „Süd“"})", onPostgres() ? "t" : "1"}}));

  // As read back, created_at is the record's reception time.
  const auto events = readOf(store_->Events({}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].createdAt, value("SELECT received_at FROM records"));
  EXPECT_EQ(events[0].createdAt, saved.receivedAt);
  // The time has to be readable as RFC 3339 text on both databases, however the column stores it.
  ASSERT_TRUE(parseRfc3339(events[0].createdAt));
  EXPECT_EQ(events[0].recordID, saved.recordID);

  // Without events the record stands alone.
  const SavedRecord plain = save(kA, recordAt(2000));
  EXPECT_TRUE(plain.eventIDs.empty());
  EXPECT_EQ(value("SELECT count(*) FROM events"), "2");
}

TEST_P(StoreEventsTest, AFailedEventTakesItsRecordAlong) {
  // PostgreSQL needs a function for its trigger, SQLite takes the body inline. Both raise the same
  // text, so one check of the message serves both.
  if (onPostgres()) {
    exec("CREATE FUNCTION reject_event() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF NEW.type = 'crash' THEN RAISE EXCEPTION 'event rejected'; END IF; RETURN NEW; END $$");
    exec("CREATE TRIGGER reject_event BEFORE INSERT ON events FOR EACH ROW EXECUTE FUNCTION reject_event()");
  } else {
    exec("CREATE TRIGGER reject_event BEFORE INSERT ON events WHEN NEW.type = 'crash' "
         "BEGIN SELECT RAISE(ABORT, 'event rejected'); END");
  }
  const auto raw = store_->SaveRaw("a", kA, "{}");
  ASSERT_TRUE(raw);
  // The acceptable event goes first, so when crash is rejected there is already an event to take
  // back along with the record and its IO values.
  const std::vector<NewEvent> events = {{1000, "towing", "{}"}, {1000, "crash", R"({"value":2})"}};
  const auto failed = store_->SaveRecord(*raw, kA, recordAt(1000, {{"247", "2"}}), events);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "event rejected");
  // The raw message is not counted here: SaveRaw stored it in a call of its own, before the
  // record's transaction.
  EXPECT_EQ(value("SELECT count(*) FROM records"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM record_io"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM events"), "0");
  // The connection is out of the transaction: the next record stands.
  const SavedRecord next = save(kA, recordAt(2000), {{2000, "towing", "{}"}});
  EXPECT_EQ(value("SELECT count(*) FROM events"), "1");
  EXPECT_EQ(value("SELECT record_id FROM events"), std::to_string(next.recordID));
}

TEST_P(StoreEventsTest, ReadsFilterCountAndGoNewestFirst) {
  // Stored out of time order, with two events of one time stamp.
  const SavedRecord a1 = save(kA, recordAt(3000), {{3000, "ignition_on", "{}"}, {3000, "trip_start", "{}"}});
  const SavedRecord b1 = save(kB, recordAt(1000), {{1000, "ignition_on", "{}"}});
  const SavedRecord a2 = save(kA, recordAt(2000), {{2000, "crash", R"({"value":1})"}});
  // trip_end has time 4000 but belongs to a record of 5000, so the cases below can tell whether
  // order and ranges go by the event's own time.
  const SavedRecord a3 = save(kA, recordAt(5000), {{4000, "trip_end", "{}"}, {5000, "ignition_off", "{}"}});
  // Names an event by its record and its place among that record's events; at() throws if the
  // record was saved with fewer.
  const auto id = [](const SavedRecord& s, std::size_t i) { return s.eventIDs.at(i); };

  struct Case {
    const char* name;
    EventQuery query;
    std::vector<std::int64_t> ids;
  };
  // Newest time first, and of equal times the higher id: at 3000 trip_start comes before
  // ignition_on. The lower bound is included and the upper one is not, so toMs 4001 still takes in
  // the event at 4000. A field left at its default does not filter, and a negative offset counts
  // as 0.
  const Case cases[] = {
      {"all", {}, {id(a3, 1), id(a3, 0), id(a1, 1), id(a1, 0), id(a2, 0), id(b1, 0)}},
      {"device", {.imei = kA}, {id(a3, 1), id(a3, 0), id(a1, 1), id(a1, 0), id(a2, 0)}},
      {"type", {.type = "ignition_on"}, {id(a1, 0), id(b1, 0)}},
      {"device and type", {.imei = kA, .type = "ignition_on"}, {id(a1, 0)}},
      {"from", {.fromMs = 3000}, {id(a3, 1), id(a3, 0), id(a1, 1), id(a1, 0)}},
      {"to, excluded", {.toMs = 3000}, {id(a2, 0), id(b1, 0)}},
      {"range and type", {.type = "trip_end", .fromMs = 1000, .toMs = 4001}, {id(a3, 0)}},
      {"limit", {.limit = 2}, {id(a3, 1), id(a3, 0)}},
      {"limit and offset", {.limit = 2, .offset = 2}, {id(a1, 1), id(a1, 0)}},
      {"negative offset", {.limit = 1, .offset = -5}, {id(a3, 1)}},
      {"nothing matches", {.imei = kB, .type = "crash"}, {}},
      {"unknown device", {.imei = "x' OR '1'='1"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idsOf(c.query), c.ids) << c.name;
    // CountEvents has to ignore limit and offset, since it gives the total behind a page. For the
    // case with limit 2 the page holds two ids, but the count must be 6, as many as the same query
    // returns without a limit.
    EventQuery unbounded = c.query;
    unbounded.limit = -1;
    unbounded.offset = 0;
    EXPECT_EQ(readOf(store_->CountEvents(c.query)), static_cast<std::int64_t>(idsOf(unbounded).size())) << c.name;
  }
  const auto one = readOf(store_->Events({.imei = kA, .type = "crash"}));
  ASSERT_EQ(one.size(), 1u);
  // createdAt is taken from the result itself, so this line checks every field but that one.
  EXPECT_EQ(one[0], (StoredEvent{id(a2, 0), kA, a2.recordID, 2000, "crash", R"({"value":1})", one[0].createdAt}));
}

TEST_P(StoreEventsTest, AnOfflineEventIsStoredOnlyWhileItHolds) {
  const SavedRecord first = save(kA, recordAt(1000));
  // The event's time is 61000, a minute after the record, and has no record of its own to go with.
  const NewEvent offline{61000, "offline", R"({"lastMessage":1000,"lastRecordTs":1000})"};

  // The last argument is the record the caller believes to be the device's latest. The event is
  // stored if that is still so and the device is not already reported offline; otherwise the call
  // succeeds with an empty result.
  const auto stored = store_->SaveOfflineEvent(kA, offline, first.recordID);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_TRUE(*stored);
  // The record id passed in served as a condition and is not stored: record_id stays NULL.
  EXPECT_EQ(query("SELECT id, imei, record_id, ts, type, details FROM events"),
            (Rows{{std::to_string((*stored)->id), kA, "NULL", "61000", "offline", offline.details}}));
  // What comes back is the row as stored.
  EXPECT_EQ(readOf(store_->Events({})), std::vector<StoredEvent>{**stored});
  // Reported already: not again.
  EXPECT_EQ(readOf(store_->SaveOfflineEvent(kA, offline, first.recordID)), std::nullopt);

  // Back online, silent again: a new offline event.
  const SavedRecord back = save(kA, recordAt(90000), {{90000, "online", R"({"lastMessage":1000})"}});
  EXPECT_TRUE(readOf(store_->SaveOfflineEvent(kA, {150000, "offline", "{}"}, back.recordID)));
  // Brings the device online again and adds a record newer than back. The refusal below can
  // therefore come just from the outdated record id, not from an offline state still standing.
  save(kA, recordAt(160000), {{160000, "online", "{}"}});

  // Another server took a message of the device meanwhile: what this one
  // knows is out of date, and nothing is stored.
  EXPECT_EQ(readOf(store_->SaveOfflineEvent(kA, {200000, "offline", "{}"}, back.recordID)), std::nullopt);
  // Another device is another matter.
  const SavedRecord b = save(kB, recordAt(1000));
  EXPECT_TRUE(readOf(store_->SaveOfflineEvent(kB, offline, b.recordID)));
  // Two of kA, at 61000 and 150000, and one of kB; the refused calls left no row.
  EXPECT_EQ(value("SELECT count(*) FROM events WHERE type = 'offline'"), "3");
}

TEST_P(StoreEventsTest, TheOriginIsTheNewestRecordByDeviceTimeAndTheLastPresence) {
  // A device without records has an empty origin, not an error.
  EXPECT_EQ(readOf(store_->EventOrigin(kA)), DeviceEventOrigin{});

  const SavedRecord newest = save(kA, recordAt(5000, {{"239", "1"}, {"66", "12800"}}));
  save(kB, recordAt(9000));
  // Separates the two orders: newest follows the device's time and stays with the record of 5000,
  // while lastRecordID and lastReceivedAt follow the order of storing and move on to this one.
  const SavedRecord late = save(kA, recordAt(3000, {{"239", "0"}}));  // stored last, but older
  auto origin = readOf(store_->EventOrigin(kA));
  ASSERT_TRUE(origin.newest);
  EXPECT_EQ(origin.newest->recordID, newest.recordID);
  EXPECT_EQ(origin.newest->IMEI, kA);
  // The IO values come back with the record, so the rules can start from the state the device was
  // last in.
  EXPECT_EQ(origin.newest->record, recordAt(5000, {{"239", "1"}, {"66", "12800"}}));
  EXPECT_EQ(origin.lastRecordID, late.recordID);
  EXPECT_EQ(origin.lastReceivedAt,
            value("SELECT received_at FROM records WHERE id = " + std::to_string(late.recordID)));
  EXPECT_FALSE(origin.offline);

  // Of equal device times, the one stored last.
  const SavedRecord again = save(kA, recordAt(5000));
  EXPECT_EQ(readOf(store_->EventOrigin(kA)).newest->recordID, again.recordID);

  // Passes again's id because that is the record stored last; with an older id nothing would be
  // stored.
  ASSERT_TRUE(readOf(store_->SaveOfflineEvent(kA, {70000, "offline", "{}"}, again.recordID)));
  EXPECT_TRUE(readOf(store_->EventOrigin(kA)).offline);
  EXPECT_FALSE(readOf(store_->EventOrigin(kB)).offline);
  // An online event's device time may lie before the offline's server time:
  // the order of storing counts.
  save(kA, recordAt(6000), {{6000, "online", "{}"}});
  // The online event has time 6000 and the offline one 70000. Sorted by time, the device would
  // still count as offline.
  EXPECT_FALSE(readOf(store_->EventOrigin(kA)).offline);
}

TEST_P(StoreEventsTest, RetentionDeletesTheEventsOfTheRecordsItDeletes) {
  const SavedRecord old = save(kA, recordAt(1000), {{1000, "ignition_on", "{}"}, {1000, "trip_start", "{}"}});
  const SavedRecord young = save(kA, recordAt(2000), {{2000, "ignition_off", "{}"}});
  // Just two messages exist at this point, so the lowest id is old's and the highest young's.
  // Their reception times are moved to either side of the cut-off; what is saved later keeps the
  // present time and lies after it.
  exec("UPDATE raw_messages SET received_at = '2024-01-01T00:00:00Z' WHERE id = (SELECT min(id) FROM raw_messages)");
  exec("UPDATE raw_messages SET received_at = '2024-03-01T00:00:00Z' WHERE id = (SELECT max(id) FROM raw_messages)");
  const std::int64_t before = 1706745600000;  // 2024-02-01T00:00:00Z
  // Offline events go by their time stamp.
  ASSERT_TRUE(readOf(store_->SaveOfflineEvent(kA, {before - 1, "offline", "{}"}, young.recordID)));
  // Needed between the two offline events: without an online event the second would be refused as
  // already reported.
  save(kA, recordAt(3000), {{3000, "online", "{}"}});
  // young.recordID + 1 is the record saved on the line before, whose result was not kept. It
  // relies on no other record being inserted in between.
  const auto later = readOf(store_->SaveOfflineEvent(kA, {before, "offline", "{}"}, young.recordID + 1));
  ASSERT_TRUE(later);

  // The batch size of 10 is more than the one old message, so a single call deletes all there is
  // to delete.
  const auto batch = store_->PruneOldest(*parseRfc3339("2024-02-01T00:00:00Z"), 10);
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(batch->messages, 1);
  EXPECT_EQ(batch->records, 1);
  EXPECT_EQ(batch->events, 3);  // the old record's two, the old offline one
  // In the order of storing: young's event, the online event, and the offline event at the
  // cut-off.
  EXPECT_EQ(query("SELECT id FROM events ORDER BY id"),
            (Rows{{std::to_string(young.eventIDs[0])}, {value("SELECT id FROM events WHERE type = 'online'")},
                  {std::to_string(later->id)}}));
  EXPECT_EQ(value("SELECT count(*) FROM events WHERE record_id = " + std::to_string(old.recordID)), "0");
}

// Every filter of the reads has an index to go by.
TEST_P(StoreEventsTest, TheEventsTableHasItsIndexes) {
  // Each database lists its indexes in a catalogue of its own. On PostgreSQL the name pattern
  // leaves out the index of the primary key.
  const std::string names =
      onPostgres() ? "SELECT indexname FROM pg_indexes WHERE tablename = 'events' AND indexname LIKE 'idx_%' "
                     "ORDER BY indexname"
                   : "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'events' ORDER BY name";
  EXPECT_EQ(query(names), (Rows{{"idx_events_imei_ts"},
                                {"idx_events_imei_type_ts"},
                                {"idx_events_record_id"},
                                {"idx_events_ts"},
                                {"idx_events_type_ts"}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreEventsTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), nameOf);

// A database made before events existed gains the table on its next open,
// and its records are where a device's rules start.
TEST(StoreEventsSchema, AnOlderFileGainsTheTable) {
  // Runs on SQLite alone and outside the fixture, as it has to prepare the file before a store
  // opens it.
  testing::TempDir dir;
  const std::string path = dir.file("old.db");
  sqlite3* raw = nullptr;
  // Uses the SQLite library directly, because opening a store would already create the table whose
  // absence matters here.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  // The inserted row has kA's IMEI and device time 7, which the origin has to report below.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE raw_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, received_at TEXT NOT NULL, "
                         "topic TEXT NOT NULL, imei TEXT, payload BLOB NOT NULL, parsed INTEGER NOT NULL DEFAULT 0);"
                         "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, raw_id INTEGER, imei TEXT NOT "
                         "NULL, ts INTEGER NOT NULL, received_at TEXT NOT NULL, lat REAL, lon REAL, alt REAL, angle "
                         "REAL, speed REAL, sats INTEGER, event_id INTEGER, priority INTEGER);"
                         "CREATE TABLE record_io (record_id INTEGER NOT NULL, io_key TEXT NOT NULL, value TEXT NOT "
                         "NULL, PRIMARY KEY (record_id, io_key));"
                         "INSERT INTO records (raw_id, imei, ts, received_at) VALUES (0, '356307042441013', 7, "
                         "'2024-01-01T00:00:00Z');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the store opens the file, so that no second connection is left on it while the
  // schema changes.
  sqlite3_close(raw);

  auto store = testing::openOrFail(path);
  const auto origin = readOf(store->EventOrigin(kA));
  // The old record serves as the origin although no event was ever stored, and without a presence
  // event the device does not count as offline.
  ASSERT_TRUE(origin.newest);
  EXPECT_EQ(origin.newest->record.TS, 7);
  EXPECT_EQ(origin.lastReceivedAt, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(origin.offline);
  // The query succeeding shows that the table exists now; the count of 0 shows that no events were
  // made up for old records.
  EXPECT_EQ(testing::Peer(path).value("SELECT count(*) FROM events"), "0");
}

}  // namespace
}  // namespace rovelog
