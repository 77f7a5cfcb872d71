#pragma once

// The SQL texts of the SQLite store (those it runs as the PostgreSQL store
// does are in store/shared_sql.hpp). They are part of the database file's
// contract (the schema text lands in sqlite_master as written), so they are kept
// byte for byte in one place.

#include <string_view>

#include "store/shared_sql.hpp"

namespace rovelog::sql {

inline constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;";

inline constexpr const char* kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS raw_messages (\n"
    "\tid          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\treceived_at TEXT    NOT NULL,\n"
    "\ttopic       TEXT    NOT NULL,\n"
    "\timei        TEXT,\n"
    "\tpayload     BLOB    NOT NULL,\n"
    "\tparsed      INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS records (\n"
    "\tid          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\traw_id      INTEGER REFERENCES raw_messages(id),\n"
    "\timei        TEXT    NOT NULL,\n"
    "\tts          INTEGER NOT NULL, -- Unix-Millisekunden vom Geraet\n"
    "\treceived_at TEXT    NOT NULL,\n"
    "\tlat REAL, lon REAL, alt REAL, angle REAL, speed REAL,\n"
    "\tsats INTEGER, event_id INTEGER, priority INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_records_imei_ts ON records(imei, ts);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS record_io (\n"
    "\trecord_id INTEGER NOT NULL REFERENCES records(id),\n"
    "\tio_key    TEXT    NOT NULL,\n"
    "\tvalue     TEXT    NOT NULL,\n"
    "\tPRIMARY KEY (record_id, io_key)\n"
    ");\n";

// The viewer's accounts and their login sessions, made after the schema so
// that databases made before accounts existed gain them on their next open.
// SQLite's foreign keys are off on this connection (records may name raw
// message 0), so the store deletes an account's sessions itself.
inline constexpr const char* kAccountsSchema =
    "CREATE TABLE IF NOT EXISTS accounts (\n"
    "\tname          TEXT    NOT NULL PRIMARY KEY,\n"
    "\trole          TEXT    NOT NULL,\n"
    "\tpassword_hash TEXT    NOT NULL,\n"
    "\tcreated_ms    INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS login_sessions (\n"
    "\ttoken_hash   TEXT    NOT NULL PRIMARY KEY,\n"
    "\taccount      TEXT    NOT NULL REFERENCES accounts(name),\n"
    "\tlast_used_ms INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_login_sessions_account ON login_sessions(account);\n";

// The names of devices, made after the schema like the accounts.
inline constexpr const char* kDeviceNamesSchema =
    "CREATE TABLE IF NOT EXISTS device_names (\n"
    "\timei TEXT NOT NULL PRIMARY KEY,\n"
    "\tname TEXT NOT NULL\n"
    ");\n";
inline constexpr const char* kHasDeviceNames =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'device_names'";

// The events that the records cause, made after the schema like the names.
// record_id is NULL for an offline event, which no record causes. The indexes
// serve the filters of the reads (device, type, both, or only the time, each
// newest first), the deletion of a record's events and the look-up of a
// device's last offline or online event.
inline constexpr const char* kEventsSchema =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "\tid         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\timei       TEXT    NOT NULL,\n"
    "\trecord_id  INTEGER,\n"
    "\tts         INTEGER NOT NULL, -- Unix-Millisekunden\n"
    "\ttype       TEXT    NOT NULL,\n"
    "\tdetails    TEXT    NOT NULL,\n"
    "\tcreated_at TEXT    NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_events_imei_ts ON events(imei, ts);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_type_ts ON events(type, ts);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_imei_type_ts ON events(imei, type, ts);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_record_id ON events(record_id);\n";
// The commands to trackers, made after the schema like the events. The index
// serves a device's waiting and unanswered commands in order, and its list.
inline constexpr const char* kCommandsSchema =
    "CREATE TABLE IF NOT EXISTS commands (\n"
    "\tid            INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\timei          TEXT    NOT NULL,\n"
    "\ttext          TEXT    NOT NULL,\n"
    "\twho           TEXT    NOT NULL,\n"
    "\tcreated       INTEGER NOT NULL, -- Unix-Millisekunden\n"
    "\tpublished     INTEGER,\n"
    "\tdelivered     INTEGER,\n"
    "\tanswered      INTEGER,\n"
    "\tanswer        TEXT,\n"
    "\tanswer_raw_id INTEGER,\n"
    "\tstate         TEXT    NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_commands_imei_state ON commands(imei, state, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_commands_state ON commands(state, id);\n";
// The outbox of deliveries (notify/) and the leases of its targets: rows
// that wait for their target, in id order per target. record_id and
// event_id reference no row by constraint: retention deletes what a
// delivery carries, and the sender drops the delivery when it finds it gone.
inline constexpr const char* kOutboxSchema =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "\tid         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\ttarget     TEXT    NOT NULL,\n"
    "\trecord_id  INTEGER,\n"
    "\tevent_id   INTEGER,\n"
    "\tcreated_ms INTEGER NOT NULL, -- Unix-Millisekunden\n"
    "\tnext_ms    INTEGER NOT NULL,\n"
    "\tattempts   INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_outbox_target_id ON outbox(target, id);\n"
    "CREATE TABLE IF NOT EXISTS outbox_leases (\n"
    "\ttarget   TEXT    NOT NULL PRIMARY KEY,\n"
    "\towner    TEXT    NOT NULL,\n"
    "\tuntil_ms INTEGER NOT NULL\n"
    ");\n";
inline constexpr const char* kHasEvents = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'events'";

// Indexes for the web page's reads: the first-record look-up by raw_id, the
// per-device count, list and device list, and a live viewer's catch-up on one
// device (its records in storage order, sql::kDeviceRecordsAfter) would
// otherwise scan whole tables or all of a device's records. Created after the
// schema, so databases made before they existed gain them on their next open.
inline constexpr const char* kLookupIndexes =
    "CREATE INDEX IF NOT EXISTS idx_records_raw_id ON records(raw_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_raw_messages_imei ON raw_messages(imei);\n"
    "CREATE INDEX IF NOT EXISTS idx_records_imei_id ON records(imei, id);\n";

// KnownIMEIs reads the distinct IMEIs off idx_raw_messages_imei. Told that
// every IMEI has many messages (a tracker reports all day), SQLite jumps from
// one IMEI to the next instead of reading every message's entry. Written only
// where no statistics for the index exist yet, then loaded into the connection.
inline constexpr std::string_view kHasIMEIStats =
    "SELECT 1 FROM sqlite_stat1 WHERE tbl = 'raw_messages' AND idx = 'idx_raw_messages_imei'";
inline constexpr const char* kIMEIStats =
    "ANALYZE sqlite_schema;\n"
    "INSERT INTO sqlite_stat1 (tbl, idx, stat) SELECT 'raw_messages', 'idx_raw_messages_imei', '1000000 1000'\n"
    "\tWHERE NOT EXISTS (SELECT 1 FROM sqlite_stat1 WHERE tbl = 'raw_messages' AND idx = 'idx_raw_messages_imei');\n"
    "ANALYZE sqlite_schema;\n";

// The IO keys each device has sent (store/io_key_catalog.hpp). Made apart from
// the schema, in the transaction that lists the keys already stored.
inline constexpr const char* kIOKeyCatalogSchema =
    "CREATE TABLE IF NOT EXISTS device_io_keys (\n"
    "\timei   TEXT NOT NULL,\n"
    "\tio_key TEXT NOT NULL,\n"
    "\tPRIMARY KEY (imei, io_key)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS io_key_catalog (\n"
    "\tid              INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "\tcovered_through INTEGER NOT NULL -- jeder Datensatz bis zu dieser id ist erfasst\n"
    ");\n";
inline constexpr std::string_view kCatalogCoveredThrough = "SELECT covered_through FROM io_key_catalog WHERE id = 1";
inline constexpr std::string_view kMaxRecordID = kLatestRecordID;
inline constexpr std::string_view kCatalogFill =
    "INSERT OR IGNORE INTO device_io_keys (imei, io_key) SELECT DISTINCT r.imei, i.io_key "
    "FROM records r JOIN record_io i ON i.record_id = r.id WHERE r.id > ? AND r.id <= ?";
inline constexpr std::string_view kCatalogSetCovered =
    "INSERT INTO io_key_catalog (id, covered_through) VALUES (1, ?) "
    "ON CONFLICT (id) DO UPDATE SET covered_through = excluded.covered_through";
inline constexpr std::string_view kCatalogInsertKey = "INSERT OR IGNORE INTO device_io_keys (imei, io_key) VALUES (?, ?)";
inline constexpr std::string_view kCatalogDeviceKeys = "SELECT io_key FROM device_io_keys WHERE imei = ?";
inline constexpr std::string_view kCatalogAllKeys = "SELECT DISTINCT io_key FROM device_io_keys";
inline constexpr std::string_view kCatalogDevices = "SELECT DISTINCT imei FROM device_io_keys";
// The keys of one device's records in a range, record by record in time
// order, repeats included: off idx_records_imei_ts and record_io's primary key.
inline constexpr std::string_view kDeviceRangeKeys =
    "SELECT i.io_key FROM records r JOIN record_io i ON i.record_id = r.id "
    "WHERE r.imei = ? AND r.ts >= ? AND r.ts < ?";
// The keys of the range's records past covered_through.
inline constexpr std::string_view kDeviceKeysAfter =
    "SELECT DISTINCT i.io_key FROM records r JOIN record_io i ON i.record_id = r.id "
    "WHERE r.id > ? AND r.imei = ? AND r.ts >= ? AND r.ts < ?";
inline constexpr std::string_view kAllKeysAfter =
    "SELECT DISTINCT i.io_key FROM records r JOIN record_io i ON i.record_id = r.id "
    "WHERE r.id > ? AND r.ts >= ? AND r.ts < ?";

// The fleet (after sql::kFleetDevices): per device the ids of its newest
// record (off idx_records_imei_ts, whose entries end in the rowid, so the
// newest by ts and then id is its last entry) and of its newest message (off
// idx_raw_messages_imei, likewise ending in the rowid); where that record has
// no fix (no lat or lon, or both 0: see positionState), the id of the newest
// that has one, found walking back along the same index. Then the rows by their ids, as readFleetColumns reads them.
inline constexpr std::string_view kFleetLatest =
    ", latest (imei, newest, message) AS MATERIALIZED (SELECT d.imei, "
    "(SELECT r.id FROM records r WHERE r.imei = d.imei ORDER BY r.ts DESC, r.id DESC LIMIT 1), "
    "(SELECT m.id FROM raw_messages m WHERE m.imei = d.imei ORDER BY m.id DESC LIMIT 1) FROM devices d), "
    "chosen (imei, newest, fix, message) AS MATERIALIZED (SELECT l.imei, l.newest, "
    "CASE WHEN n.lat IS NULL OR n.lon IS NULL OR (n.lat = 0 AND n.lon = 0) THEN (SELECT f.id FROM records f "
    "WHERE f.imei = l.imei AND f.lat IS NOT NULL AND f.lon IS NOT NULL AND NOT (f.lat = 0 AND f.lon = 0) "
    "ORDER BY f.ts DESC, f.id DESC LIMIT 1) END, l.message "
    "FROM latest l LEFT JOIN records n ON n.id = l.newest) "
    "SELECT c.imei, n.id, n.raw_id, n.imei, n.ts, n.lat, n.lon, n.alt, n.angle, n.speed, n.sats, n.event_id, "
    "n.priority, f.id, f.raw_id, f.imei, f.ts, f.lat, f.lon, f.alt, f.angle, f.speed, f.sats, f.event_id, "
    "f.priority, m.received_at FROM chosen c LEFT JOIN records n ON n.id = c.newest "
    "LEFT JOIN records f ON f.id = c.fix LEFT JOIN raw_messages m ON m.id = c.message ORDER BY c.imei";

inline constexpr std::string_view kInsertRaw =
    "INSERT INTO raw_messages (received_at, topic, imei, payload) VALUES (?, ?, ?, ?)";
inline constexpr std::string_view kMarkParsed = "UPDATE raw_messages SET parsed = 1 WHERE id = ?";
inline constexpr std::string_view kBegin = "BEGIN";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";
inline constexpr std::string_view kInsertRecord =
    "INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, alt, angle, speed, sats, event_id, priority)\n"
    "\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kInsertIO =
    "INSERT OR REPLACE INTO record_io (record_id, io_key, value) VALUES (?, ?, ?)";

// Retention (its statements in store/shared_sql.hpp). IMMEDIATE takes the
// write lock at the start, so that a second process writing the same file
// makes the batch wait (busy timeout) instead of failing it halfway.
inline constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
// One write's frame inside a group's transaction.
inline constexpr std::string_view kSavepoint = "SAVEPOINT publish_write";
inline constexpr std::string_view kRelease = "RELEASE publish_write";
inline constexpr std::string_view kRollbackTo = "ROLLBACK TO publish_write";
inline constexpr std::string_view kSecureDelete = "PRAGMA secure_delete";
inline constexpr const char* kSecureDeleteFast = "PRAGMA secure_delete=FAST";

inline constexpr std::string_view kRecentMessagesBase =
    "SELECT id, received_at, topic, COALESCE(imei, ''), payload, parsed FROM raw_messages";
inline constexpr std::string_view kCountMessagesBase = "SELECT COUNT(*) FROM raw_messages";
inline constexpr std::string_view kIMEIFilter = " WHERE imei = ?";
inline constexpr std::string_view kRecentMessagesTail = " ORDER BY id DESC LIMIT ? OFFSET ?";
inline constexpr std::string_view kFirstRecord =
    "SELECT ts, lat, lon, speed, id FROM records WHERE raw_id = ? ORDER BY id LIMIT 1";
inline constexpr std::string_view kKnownIMEIs =
    "SELECT DISTINCT imei FROM raw_messages WHERE imei IS NOT NULL AND imei <> '' ORDER BY imei";
inline constexpr std::string_view kRecordIO = "SELECT io_key, value FROM record_io WHERE record_id = ?";

// The scans, put together from sql::kScanColumns, these pieces and the range
// below: one device's records or every device's, off idx_records_imei_ts
// (whose entries end in the rowid, so the order needs no sort), with each IO
// key asked for joined in by a LEFT JOIN of its own.
// The n-th IO key asked for (fmt's {0}), bound in the order of the joins.
inline constexpr std::string_view kScanKeyColumn = ", i{0}.value";
inline constexpr std::string_view kScanFrom = " FROM records r";
inline constexpr std::string_view kScanKeyJoin =
    " LEFT JOIN record_io i{0} ON i{0}.record_id = r.id AND i{0}.io_key = ?";
inline constexpr std::string_view kScanOrder = " ORDER BY r.imei, r.ts, r.id";
// The range of a scan, and of what an export checks and reads before its
// scan, put together as head + range + tail: one device's records or every
// device's, off idx_records_imei_ts (record_io has no columns of these names,
// so they need no table name where it is joined in). The distinct keys come off the primary key's index of
// record_io (record_id, io_key), which covers them, for the records the range
// finds.
inline constexpr std::string_view kDeviceRange = " WHERE imei = ? AND ts >= ? AND ts < ?";
inline constexpr std::string_view kAllRange = " WHERE ts >= ? AND ts < ?";
inline constexpr std::string_view kAnyRecord = "SELECT 1 FROM records";
inline constexpr std::string_view kLimitOne = " LIMIT 1";
inline constexpr std::string_view kIOKeysOfRecords =
    "SELECT DISTINCT io_key FROM record_io WHERE record_id IN (SELECT id FROM records";
inline constexpr std::string_view kIOKeysOfRecordsEnd = ") ORDER BY io_key";
// Where the range's records lie close together in storage order (every
// device's records, or most of them), the keys are read in one pass along
// record_io's index over the span of their ids instead.
inline constexpr std::string_view kIDSpan = "SELECT min(id), max(id), count(*) FROM records";
inline constexpr std::string_view kIDs = "SELECT id FROM records";
inline constexpr std::string_view kIOKeysBetween =
    "SELECT record_id, io_key FROM record_io WHERE record_id BETWEEN ? AND ?";

}  // namespace rovelog::sql
