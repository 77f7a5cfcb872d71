#pragma once

// The statements that both stores run as they are. Their parameters are
// written $1, $2, ...: PostgreSQL's numbered parameters, and to SQLite named
// ones that take the indexes 1, 2, ... in the order they first appear, so
// that either binds them by the same index.

#include <string_view>

namespace rovelog::sql {

inline constexpr const char* kMessagePayload = "SELECT payload FROM raw_messages WHERE id = $1";
inline constexpr const char* kRecordByID =
    "SELECT id, raw_id, imei, ts, lat, lon, alt, angle, speed, sats, event_id, priority FROM records WHERE id = $1";
inline constexpr const char* kRecentRecords =
    "SELECT id, imei, ts, lat, lon, speed, event_id FROM records ORDER BY id DESC LIMIT $1";
inline constexpr const char* kDeviceKnown = "SELECT 1 FROM records WHERE imei = $1 LIMIT 1";
// Whether a record of the device with that device time is stored, off idx_records_imei_ts.
inline constexpr const char* kRecordAtTime = "SELECT 1 FROM records WHERE imei = $1 AND ts = $2 LIMIT 1";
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

// The fleet's devices: every IMEI of a record or of a raw message, the first
// $1 of them ascending, each found by one jump along idx_records_imei_ts or
// idx_raw_messages_imei from the one before instead of reading every entry.
// Each store adds the newest record, fix and message of each device to it.
inline constexpr std::string_view kFleetDevices =
    "WITH RECURSIVE record_devices (imei) AS (SELECT min(imei) FROM records "
    "UNION ALL SELECT (SELECT min(imei) FROM records WHERE imei > d.imei) FROM record_devices d "
    "WHERE d.imei IS NOT NULL), "
    "message_devices (imei) AS (SELECT min(imei) FROM raw_messages WHERE imei > '' "
    "UNION ALL SELECT (SELECT min(imei) FROM raw_messages WHERE imei > d.imei) FROM message_devices d "
    "WHERE d.imei IS NOT NULL), "
    "devices (imei) AS (SELECT imei FROM record_devices WHERE imei IS NOT NULL "
    "UNION SELECT imei FROM message_devices WHERE imei IS NOT NULL ORDER BY imei LIMIT $1)";

// Retention: the oldest raw messages go first, by id (ids grow with the
// reception time), with their records and IO values, in one transaction per
// batch. received_at is compared by its first 19 characters
// (YYYY-MM-DDTHH:MM:SS, see secondsPrefix): the whole text does not sort by
// time.
inline constexpr const char* kOldestMessages =
    "SELECT id, substr(received_at, 1, 19) < $1 FROM raw_messages ORDER BY id LIMIT $2";
inline constexpr const char* kPruneEvents =
    "DELETE FROM events WHERE record_id IN (SELECT id FROM records WHERE raw_id <= $1)";
// Offline events have no record: they go by their time stamp, $1 in Unix
// milliseconds.
inline constexpr const char* kPruneOfflineEvents = "DELETE FROM events WHERE record_id IS NULL AND ts < $1";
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

// Events. A record's events are written in its transaction: $1 the IMEI,
// $2 the record's id, $3 ts, $4 the type, $5 the details, $6 created_at.
inline constexpr const char* kInsertEvent =
    "INSERT INTO events (imei, record_id, ts, type, details, created_at) VALUES ($1, $2, $3, $4, $5, $6)";
// An offline event, only while it still holds (Store::SaveOfflineEvent): $1
// the IMEI, $2 ts, $3 the details, $4 created_at, $5 the device's last
// record id as the server knew it.
inline constexpr const char* kInsertOfflineEvent =
    "INSERT INTO events (imei, record_id, ts, type, details, created_at) SELECT $1, NULL, $2, 'offline', $3, $4 "
    "WHERE NOT EXISTS (SELECT 1 FROM records WHERE imei = $1 AND id > $5) "
    "AND NOT EXISTS (SELECT 1 FROM (SELECT type FROM events WHERE imei = $1 AND type IN ('offline', 'online') "
    "ORDER BY id DESC LIMIT 1) latest WHERE latest.type = 'offline')";
// The columns of a read, as readEventColumns reads them; a filter of
// EventQuery (eventQuerySQL) goes between it and the order.
inline constexpr const char* kEventColumns =
    "SELECT id, imei, record_id, ts, type, details, created_at FROM events";
inline constexpr const char* kCountEvents = "SELECT count(*) FROM events";
inline constexpr const char* kEventsOrder = " ORDER BY ts DESC, id DESC";
// What the event rules of a device start from (Store::EventOrigin), $1 the
// IMEI: its newest record by device time (off idx_records_imei_ts, read
// backwards), its last stored record (off idx_records_imei_id) and its last
// offline or online event (off idx_events_imei_type_ts).
inline constexpr const char* kNewestRecordOfDevice =
    "SELECT id, raw_id, imei, ts, lat, lon, alt, angle, speed, sats, event_id, priority FROM records "
    "WHERE imei = $1 ORDER BY ts DESC, id DESC LIMIT 1";
inline constexpr const char* kLastRecordOfDevice =
    "SELECT id, received_at FROM records WHERE imei = $1 ORDER BY id DESC LIMIT 1";
inline constexpr const char* kLastPresenceEvent =
    "SELECT type FROM events WHERE imei = $1 AND type IN ('offline', 'online') ORDER BY id DESC LIMIT 1";
inline constexpr const char* kEventByID =
    "SELECT id, imei, record_id, ts, type, details, created_at FROM events WHERE id = $1";

// The outbox (Store::LeaseOutboxTarget and what follows it). A delivery: $1
// the target, $2 the record, $3 the event (one of them NULL), $4 the time of
// writing, Unix milliseconds, from which it is due.
inline constexpr const char* kInsertDelivery =
    "INSERT INTO outbox (target, record_id, event_id, created_ms, next_ms, attempts) VALUES ($1, $2, $3, $4, $4, 0)";
// $1 target, $2 owner, $3 until, $4 now: a row back only where the lease is
// granted.
inline constexpr const char* kLeaseOutboxTarget =
    "INSERT INTO outbox_leases (target, owner, until_ms) VALUES ($1, $2, $3) ON CONFLICT (target) DO UPDATE "
    "SET owner = excluded.owner, until_ms = excluded.until_ms "
    "WHERE outbox_leases.owner = excluded.owner OR outbox_leases.until_ms < $4 RETURNING owner";
// Off idx_outbox_target_id.
inline constexpr const char* kOutboxRows =
    "SELECT id, target, created_ms, next_ms, attempts, record_id, event_id FROM outbox "
    "WHERE target = $1 AND id > $2 ORDER BY id LIMIT $3";
// $1 attempts, $2 next, $3 the delivery.
inline constexpr const char* kRetryDelivery = "UPDATE outbox SET attempts = $1, next_ms = $2 WHERE id = $3";
inline constexpr const char* kRemoveDelivery = "DELETE FROM outbox WHERE id = $1";
inline constexpr const char* kOutboxTargets =
    "SELECT target, count(*), min(created_ms) FROM outbox GROUP BY target ORDER BY target";
inline constexpr const char* kDropOutboxTarget = "DELETE FROM outbox WHERE target = $1";
inline constexpr const char* kDropOutboxLease = "DELETE FROM outbox_leases WHERE target = $1";

// Commands to trackers. Every change of state names the state it leaves, so
// that of two servers on one database only one takes each step. (SQLite
// numbers "$n" parameters in the order they first appear: they appear here
// in their order.)
inline constexpr const char* kCommandColumns =
    "SELECT id, imei, text, who, created, published, delivered, answered, answer, answer_raw_id, state FROM commands";
// $1 imei, $2 text, $3 who, $4 created, $5 the device's bound, $6 the bound of all devices.
inline constexpr const char* kInsertCommand =
    "INSERT INTO commands (imei, text, who, created, state) SELECT $1, $2, $3, $4, 'wartend' "
    "WHERE (SELECT count(*) FROM commands WHERE imei = $1 AND state = 'wartend') < $5 "
    "AND (SELECT count(*) FROM commands WHERE state = 'wartend') < $6 RETURNING id";
// $1 the time, $2 the id.
inline constexpr const char* kClaimCommand =
    "UPDATE commands SET published = $1, state = 'gesendet' WHERE id = $2 AND state = 'wartend'";
inline constexpr const char* kMarkCommandDelivered =
    "UPDATE commands SET delivered = $1, state = 'zugestellt' WHERE id = $2 AND state = 'gesendet'";
// $1 answer, $2 raw id, $3 answered, $4 imei.
inline constexpr const char* kAnswerCommand =
    "UPDATE commands SET answer = $1, answer_raw_id = $2, answered = $3, delivered = coalesce(delivered, $3), "
    "state = 'beantwortet' WHERE id = (SELECT id FROM commands WHERE imei = $4 "
    "AND state IN ('gesendet', 'zugestellt') ORDER BY id LIMIT 1) AND state IN ('gesendet', 'zugestellt') "
    "RETURNING id";
inline constexpr const char* kExpireCommands =
    "UPDATE commands SET state = 'abgelaufen' WHERE state = 'wartend' AND created < $1";
// $1 the device (NULL: every device), $2 the limit (NULL: none).
inline constexpr const char* kWaitingCommands =
    " WHERE state = 'wartend' AND ($1 IS NULL OR imei = $1) ORDER BY id LIMIT $2";
inline constexpr const char* kCommandsNewest = " WHERE ($1 IS NULL OR imei = $1) ORDER BY id DESC LIMIT $2";
inline constexpr const char* kCommandByID = " WHERE id = $1";

}  // namespace rovelog::sql
