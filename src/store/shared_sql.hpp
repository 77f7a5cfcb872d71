#pragma once

// The statements that both stores run as they are. Their parameters are
// written $1, $2, ...: PostgreSQL's numbered parameters, and to SQLite named
// ones that take the indexes 1, 2, ... in the order they first appear, so
// that either binds them by the same index.

namespace rovelog::sql {

inline constexpr const char* kMessagePayload = "SELECT payload FROM raw_messages WHERE id = $1";
inline constexpr const char* kRecordByID =
    "SELECT id, raw_id, imei, ts, lat, lon, alt, angle, speed, sats, event_id, priority FROM records WHERE id = $1";
inline constexpr const char* kRecentRecords =
    "SELECT id, imei, ts, lat, lon, speed, event_id FROM records ORDER BY id DESC LIMIT $1";
inline constexpr const char* kDeviceKnown = "SELECT 1 FROM records WHERE imei = $1 LIMIT 1";
// What a live viewer missed, in storage order, with the columns of
// kRecordByID: every device's records off the primary key, one device's off
// idx_records_imei_id. $1 the device, then the last id seen and the limit.
inline constexpr const char* kRecordsAfter =
    "SELECT id, raw_id, imei, ts, lat, lon, alt, angle, speed, sats, event_id, priority FROM records "
    "WHERE id > $1 ORDER BY id LIMIT $2";
inline constexpr const char* kDeviceRecordsAfter =
    "SELECT id, raw_id, imei, ts, lat, lon, alt, angle, speed, sats, event_id, priority FROM records "
    "WHERE imei = $1 AND id > $2 ORDER BY id LIMIT $3";
// The last end of the primary key, read without a scan.
inline constexpr const char* kLatestRecordID = "SELECT COALESCE(max(id), 0) FROM records";
// The columns of a scan's records (r), as kRecordByID reads them.
inline constexpr const char* kScanColumns =
    "SELECT r.id, r.raw_id, r.imei, r.ts, r.lat, r.lon, r.alt, r.angle, r.speed, r.sats, r.event_id, r.priority";

// Retention: the oldest raw messages go first, by id (ids grow with the
// reception time), with their records and IO values, in one transaction per
// batch. received_at is compared by its first 19 characters
// (YYYY-MM-DDTHH:MM:SS, see secondsPrefix): the whole text does not sort by
// time.
inline constexpr const char* kOldestMessages =
    "SELECT id, substr(received_at, 1, 19) < $1 FROM raw_messages ORDER BY id LIMIT $2";
inline constexpr const char* kPruneIO =
    "DELETE FROM record_io WHERE record_id IN (SELECT id FROM records WHERE raw_id <= $1)";
inline constexpr const char* kPruneRecords = "DELETE FROM records WHERE raw_id <= $1";
inline constexpr const char* kPruneRaw = "DELETE FROM raw_messages WHERE id <= $1";
inline constexpr const char* kOldestReceivedAt = "SELECT received_at FROM raw_messages ORDER BY id LIMIT 1";

// Viewer accounts and their login sessions. A session is added only for an
// account that exists at that moment, and read only together with its
// account, so that neither store hands out a session of a removed account.
inline constexpr const char* kInsertAccount =
    "INSERT INTO accounts (name, role, password_hash, created_ms) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (name) DO NOTHING";
inline constexpr const char* kAccounts = "SELECT name, role, password_hash, created_ms FROM accounts ORDER BY name";
inline constexpr const char* kAccountByName =
    "SELECT name, role, password_hash, created_ms FROM accounts WHERE name = $1";
inline constexpr const char* kAnyAccount = "SELECT 1 FROM accounts LIMIT 1";
inline constexpr const char* kDeleteAccount = "DELETE FROM accounts WHERE name = $1";
inline constexpr const char* kSetPasswordHash = "UPDATE accounts SET password_hash = $1 WHERE name = $2";
inline constexpr const char* kDeleteAccountSessions = "DELETE FROM login_sessions WHERE account = $1";
inline constexpr const char* kInsertLoginSession =
    "INSERT INTO login_sessions (token_hash, account, last_used_ms) SELECT $1, name, $2 FROM accounts WHERE name = $3";
inline constexpr const char* kLoginSessionByHash =
    "SELECT s.token_hash, s.account, s.last_used_ms FROM login_sessions s JOIN accounts a ON a.name = s.account "
    "WHERE s.token_hash = $1";
inline constexpr const char* kTouchLoginSession = "UPDATE login_sessions SET last_used_ms = $1 WHERE token_hash = $2";
inline constexpr const char* kDeleteLoginSession = "DELETE FROM login_sessions WHERE token_hash = $1";
inline constexpr const char* kDeleteLoginSessionsBefore = "DELETE FROM login_sessions WHERE last_used_ms < $1";

// Device names.
inline constexpr const char* kSetDeviceName =
    "INSERT INTO device_names (imei, name) VALUES ($1, $2) ON CONFLICT (imei) DO UPDATE SET name = excluded.name";
inline constexpr const char* kClearDeviceName = "DELETE FROM device_names WHERE imei = $1";
inline constexpr const char* kDeviceNames = "SELECT imei, name FROM device_names ORDER BY imei";

}  // namespace rovelog::sql
