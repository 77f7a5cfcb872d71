#pragma once

// The message store: the raw publishes, the records decoded from them and
// their IO values, in one SQLite database file or in PostgreSQL; the writes of
// the ingestion path and the reads of the web viewer and the commands.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/store_time.hpp"
#include "tracker/record.hpp"
#include "tracker/decoded_records.hpp"

namespace rovelog {

// One raw message as the message list shows it, with the device time, position
// and speed of its first record (the lowest records id) where it has one, and
// that record's IO values.
struct WebMessage {
  std::int64_t ID = 0;
  UtcTime ReceivedAt;  // zero value where the stored text does not parse
  std::string Topic;
  std::string IMEI;     // empty where the column is NULL
  std::string Payload;  // the bytes as received
  bool Parsed = false;
  std::optional<std::int64_t> DeviceTS;  // Unix milliseconds
  std::optional<double> Lat;             // Lat and Lon are both set or both absent
  std::optional<double> Lon;
  std::optional<double> Speed;
  std::map<std::string, std::string> IO;  // the first record's IO values, by the bytes of the key

  bool operator==(const WebMessage&) const = default;
};

// One record as the dump command prints it.
struct DumpRow {
  std::int64_t ID = 0;
  std::string IMEI;
  std::int64_t TS = 0;  // Unix milliseconds
  std::optional<double> Lat;
  std::optional<double> Lon;
  std::optional<double> Speed;
  std::optional<std::int64_t> Event;
  std::map<std::string, std::string> IO;  // ordered by the bytes of the key

  bool operator==(const DumpRow&) const = default;
};

// What one retention batch (Store::PruneOldest) did.
struct PruneBatch {
  std::int64_t messages = 0;  // raw messages deleted
  std::int64_t records = 0;   // their records
  std::int64_t ioValues = 0;  // the records' IO values
  std::int64_t events = 0;    // the records' events, and offline events as old as the messages
  // The batch was full: more old messages may follow.
  bool more = false;
  // How long the batch held the store, from taking its lock to giving it back.
  std::chrono::steady_clock::duration held{};
  // Whether a call of this process waited for the store when the batch ended.
  bool waitedFor = false;
};

// A viewer account; the password only as its Argon2id hash.
struct Account {
  std::string name;
  std::string role;          // "viewer" or "admin"
  std::string passwordHash;  // as crypto_pwhash_str wrote it
  std::int64_t createdMs = 0;  // Unix milliseconds
  bool operator==(const Account&) const = default;
};

// A viewer's login session; the token itself is never stored, only its hash.
struct LoginSession {
  std::string tokenHash;   // hex digits
  std::string account;
  std::int64_t lastUsedMs = 0;  // Unix milliseconds
  bool operator==(const LoginSession&) const = default;
};

// The states of a command to a tracker, as the commands table keeps them.
inline constexpr std::string_view kCommandWaiting = "wartend";      // not yet published
inline constexpr std::string_view kCommandPublished = "gesendet";   // published to the tracker's command topic
inline constexpr std::string_view kCommandDelivered = "zugestellt"; // the tracker acknowledged it (PUBACK)
inline constexpr std::string_view kCommandAnswered = "beantwortet"; // the tracker's answer is stored
inline constexpr std::string_view kCommandExpired = "abgelaufen";   // it waited too long and is no longer sent

// One row of the commands table. Times in Unix milliseconds.
struct StoredCommand {
  std::int64_t id = 0;
  std::string imei = {};
  std::string text = {};
  std::string who = {};  // the account, or "cli:<system user>"
  std::int64_t createdMs = 0;
  std::optional<std::int64_t> publishedMs = {};
  std::optional<std::int64_t> deliveredMs = {};
  std::optional<std::int64_t> answeredMs = {};
  std::optional<std::string> answer = {};
  std::optional<std::int64_t> answerRawID = {};  // the raw message that carried the answer
  std::string state = {};
  bool operator==(const StoredCommand&) const = default;
};

// A command to be added, and the bounds of the waiting ones it must stay within.
struct NewCommand {
  std::string imei = {};
  std::string text = {};
  std::string who = {};
  std::int64_t createdMs = 0;
  std::int64_t maxWaitingPerDevice = 0;
  std::int64_t maxWaitingTotal = 0;
};

class Store;
class ReadSession;

// One record as a scan hands it on; valid for the duration of the visit.
struct ScannedRecord {
  std::int64_t recordID = 0;
  std::int64_t rawID = 0;  // 0 where NULL
  std::string IMEI;
  Record record;  // IO as the scan asked for it
  bool operator==(const ScannedRecord&) const = default;
};

// Events, as the event rules (events/event.hpp) derive them from the records;
// the store keeps their rows and knows of their types only the two that tell
// whether a device is offline.
inline constexpr std::string_view kOfflineEventType = "offline";
inline constexpr std::string_view kOnlineEventType = "online";

// An event to be stored.
struct NewEvent {
  // Unix milliseconds: the device time of the record it is stamped at; for
  // offline, the server time at which the silence reached its limit.
  std::int64_t ts = 0;
  std::string type = {};       // its key: "ignition_on", "geofence_enter", ...
  std::string details = "{}";  // a JSON object
  bool operator==(const NewEvent&) const = default;
};

// One row of the events table.
struct StoredEvent {
  std::int64_t id = 0;
  std::string imei = {};
  std::optional<std::int64_t> recordID = {};  // the record that caused it; none for offline
  std::int64_t ts = 0;                        // as NewEvent::ts
  std::string type = {};
  std::string details = {};    // a JSON object
  std::string createdAt = {};  // RFC 3339 in UTC, as received_at (store_time.hpp)
  bool operator==(const StoredEvent&) const = default;
};

// Which events a read takes: every filter that is set must match.
struct EventQuery {
  std::string imei = {};                    // empty: every device
  std::string type = {};                    // empty: every type
  std::optional<std::int64_t> fromMs = {};  // ts >= fromMs
  std::optional<std::int64_t> toMs = {};    // ts < toMs
  std::int64_t limit = -1;             // < 0 sets no bound
  std::int64_t offset = 0;             // < 0 counts as 0
};

// What SaveRecord with events wrote, once committed.
struct SavedRecord {
  std::int64_t recordID = 0;
  std::vector<std::int64_t> eventIDs = {};  // of the events given, in their order
  std::string receivedAt = {};              // the record's received_at, its events' created_at
};

// The outbox: deliveries of events and records to the targets of notify/
// (webhooks, e-mail), one row per target and subject, written in the
// transaction of the record or event it carries and removed once it is
// delivered or dropped. A target is named by a key of the sender's choosing.
//
// A delivery that a record's transaction writes: of the record itself
// (`event` < 0) or of the record's `event`-th event (an index into the events
// given with it).
struct NewDelivery {
  std::string target = {};
  int event = -1;
  bool operator==(const NewDelivery&) const = default;
};

// One waiting delivery, with what it carries as far as it is still stored
// (retention may have deleted it meanwhile: then neither is set).
struct OutboxDelivery {
  std::int64_t id = 0;  // ascending in the order of writing, per target the order of delivery
  std::string target = {};
  std::int64_t createdMs = 0;  // Unix milliseconds, server time of the write
  std::int64_t nextMs = 0;     // not to be tried before this
  std::int64_t attempts = 0;   // tries that failed so far
  std::optional<std::int64_t> recordID = {};  // a record's delivery
  std::optional<std::int64_t> eventID = {};   // an event's delivery
  std::optional<StoredEvent> event = {};      // the event, where eventID is set and it is still stored
  // The record delivered, with its IO values; or the record the event is
  // stamped at (its position), without them; none for an offline event.
  std::optional<ScannedRecord> record = {};
  // What it carries is gone (retention): it can only be dropped.
  bool subjectGone() const { return eventID ? !event.has_value() : !record.has_value(); }
};

// A target with waiting deliveries.
struct OutboxTarget {
  std::string target = {};
  std::int64_t waiting = 0;
  std::int64_t oldestCreatedMs = 0;
  bool operator==(const OutboxTarget&) const = default;
};

// Where the event rules of a device start again after a restart.
struct DeviceEventOrigin {
  // The newest record by device time (of equal times the last stored), with
  // its IO values; none when the device has no records.
  std::optional<ScannedRecord> newest;
  std::int64_t lastRecordID = 0;  // the device's highest records id; 0 without records
  std::string lastReceivedAt;     // that record's received_at: when its last message came
  // Its last stored offline or online event (by id) is an offline one.
  bool offline = false;
  bool operator==(const DeviceEventOrigin&) const = default;
};

// What the fleet view shows of one device: its newest record, its newest
// record with a position, and when its newest message arrived.
struct FleetDevice {
  std::string IMEI;
  // The newest record by device time (of two alike the later stored), with
  // its IO values; nullopt where the device has sent messages but no record.
  std::optional<ScannedRecord> newest = {};
  // The newest record with a fix (lat and lon, not both 0: positionState),
  // without its IO values: `newest` itself where that has one; nullopt where
  // no record of the device has.
  std::optional<ScannedRecord> newestFix = {};
  // received_at of the device's newest raw message (highest id); nullopt
  // where it has records but no message, or the stored text does not parse.
  std::optional<UtcTime> lastMessage = {};
};

// What a scan reads: the records with device time in [fromMs, toMs) of one
// device, or of every device where `imei` is empty.
struct RecordScan {
  // Which IO values come along: all, none, only the one key `ioKey`, or only
  // the keys `ioKeys` (at most kMaxKeys of them).
  enum class IO { All, None, OneKey, Keys };
  static constexpr std::size_t kMaxKeys = 8;

  RecordScan() = default;
  RecordScan(std::string imei, std::int64_t fromMs, std::int64_t toMs, IO io = IO::All, std::string ioKey = {})
      : imei(std::move(imei)), fromMs(fromMs), toMs(toMs), io(io), ioKey(std::move(ioKey)) {}

  std::string imei;
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
  IO io = IO::All;
  std::string ioKey;
  std::vector<std::string> ioKeys = {};

  // The keys a scan joins in one by one: `ioKey` for OneKey, `ioKeys` for
  // Keys (past kMaxKeys cut off), none else.
  std::vector<std::string> joinedKeys() const {
    if (io == IO::OneKey) return {ioKey};
    if (io != IO::Keys) return {};
    return {ioKeys.begin(), ioKeys.begin() + static_cast<std::ptrdiff_t>(std::min(ioKeys.size(), kMaxKeys))};
  }
};

// A connection of its own to the database, for reads that belong together:
// everything read through one session comes from one snapshot of the
// database, taken at its first read and kept until the session ends. It
// takes no part in the store's lock, so it holds up neither the writes nor
// the other reads however long it is used. One thread at a time.
class ReadSession {
 public:
  // What each kind of database does for a session.
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual base::Result<bool> knowsDevice(std::string_view imei) = 0;
    virtual base::Result<bool> hasRecords(const RecordScan& scan) = 0;
    virtual base::Result<std::vector<std::string>> ioKeys(const RecordScan& scan) = 0;
    virtual base::Status scanRecords(const RecordScan& scan,
                                     const std::function<bool(const ScannedRecord&)>& visit) = 0;
    virtual base::Result<std::map<std::string, std::string>> deviceNames() = 0;
  };

  explicit ReadSession(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

  // Opens the database that `database` names for reading only, as OpenStore
  // reads the name: a PostgreSQL URI, else the path of an existing SQLite
  // file (a missing file is an error, never created).
  static base::Result<ReadSession> open(const std::string& database);

  // Whether any record is stored for `imei`, at any time.
  base::Result<bool> knowsDevice(std::string_view imei) { return backend_->knowsDevice(imei); }
  // Whether `scan` finds at least one record.
  base::Result<bool> hasRecords(const RecordScan& scan) { return backend_->hasRecords(scan); }
  // The distinct IO keys of the records `scan` finds, in byte order.
  base::Result<std::vector<std::string>> ioKeys(const RecordScan& scan) { return backend_->ioKeys(scan); }
  // As Store::ScanRecords.
  base::Status scanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit) {
    return backend_->scanRecords(scan, visit);
  }
  // As Store::DeviceNames.
  base::Result<std::map<std::string, std::string>> deviceNames() { return backend_->deviceNames(); }

 private:
  std::unique_ptr<Backend> backend_;
};

// Opens the store that `database` names: a PostgreSQL connection URI
// ("postgresql://..." or "postgres://...") opens the PostgreSQL store, with
// a pool of `poolSize` connections (less than 1: kDefaultPoolSize); anything else is
// the path of an SQLite file, opened (and created where missing) in WAL mode
// with the 5 s busy timeout. Either way what is missing of the schema is
// created. The store is shared: the storage hook, the web viewer and the
// command that opened it each keep a reference; it closes its connections at
// the latest when the last one goes away.
inline constexpr int kDefaultPoolSize = 4;
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& database, int poolSize = 0);

// The handle on the open database. Every member may be called from any number
// of threads at once. On SQLite all statements run one after another on the
// one connection, and a SaveRecord transaction holds it from BEGIN to its end;
// a read waits only for the call that holds the connection, not for the
// writes queued behind it (see StoreLock). On PostgreSQL each call takes a
// connection of the pool, so calls of different threads run side by side.
// Errors of the database come back with its own text (SQLite: domain
// "sqlite", the result code as code, so users read e.g. "database is locked";
// PostgreSQL: domain "postgresql").
class Store {
 public:
  Store() = default;
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail. Closing twice is no error.
  virtual base::Status Close() = 0;

  // Writes.
  // Stores one publish; returns the id of its raw_messages row.
  virtual base::Result<std::int64_t> SaveRaw(std::string_view topic, std::string_view imei,
                                             std::string_view payload) = 0;
  // Stores one record, as the payload decoders give it, with its IO values,
  // the `events` it caused (each with the record's id, the device's IMEI
  // and created_at the record's received_at) and the outbox rows of
  // `deliveries` in one transaction; nothing of it remains when any step
  // fails. No IO value is turned into text before the database does it.
  // Returns the ids of its records row and of its events once the
  // transaction has committed.
  virtual base::Result<SavedRecord> SaveRecord(std::int64_t rawID, std::string_view imei,
                                               const DecodedRecordView& record, std::span<const NewEvent> events,
                                               std::span<const NewDelivery> deliveries) = 0;
  // The same without deliveries.
  base::Result<SavedRecord> SaveRecord(std::int64_t rawID, std::string_view imei, const DecodedRecordView& record,
                                       std::span<const NewEvent> events) {
    return SaveRecord(rawID, imei, record, events, {});
  }
  // The same without events; the record's id.
  base::Result<std::int64_t> SaveRecord(std::int64_t rawID, std::string_view imei, const DecodedRecordView& record);
  // The same for a Record: its IO texts are written as they are.
  base::Result<std::int64_t> SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record);
  base::Result<SavedRecord> SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record,
                                       std::span<const NewEvent> events);
  base::Result<SavedRecord> SaveRecord(std::int64_t rawID, std::string_view imei, const Record& record,
                                       std::span<const NewEvent> events, std::span<const NewDelivery> deliveries);
  // Stores an offline event (no record) of device `imei`, unless it no
  // longer holds when the store is asked: the device has a record above
  // `lastRecordID` (another server took its messages meanwhile), or its last
  // offline or online event is an offline one (reported already). Servers on
  // one PostgreSQL database take turns per device, so one silence is stored
  // once. With the event, in its transaction, a delivery of it to each of
  // `targets` (outbox). The row as stored, or nullopt where it was not.
  virtual base::Result<std::optional<StoredEvent>> SaveOfflineEvent(std::string_view imei, const NewEvent& event,
                                                                    std::int64_t lastRecordID,
                                                                    std::span<const std::string> targets) = 0;
  base::Result<std::optional<StoredEvent>> SaveOfflineEvent(std::string_view imei, const NewEvent& event,
                                                            std::int64_t lastRecordID) {
    return SaveOfflineEvent(imei, event, lastRecordID, {});
  }
  // Marks a raw message as decoded; an unknown id changes nothing and is no error.
  virtual base::Status MarkParsed(std::int64_t id) = 0;
  // Group commit: the writes of several publishes in one transaction, with
  // one flush to disk for all of them. Between BeginGroup and CommitGroup
  // the calling thread's SaveRaw, SaveRecord and MarkParsed each write in a
  // savepoint of their own inside it: one that fails leaves nothing and
  // takes nothing else with it, as with a transaction of its own, and its
  // reads see what the group wrote so far. The store is the group's until
  // CommitGroup: the calls of other threads wait for it (a read still goes
  // before the waiting writes then). A failure that ends the transaction
  // itself (a full disk) fails every later write of the group. CommitGroup
  // ends the group either way; where it fails, nothing of the group stays.
  // Ids and received_at are as without the group. Only where GroupsWrites()
  // (SQLite); one group at a time, all on one thread.
  virtual bool GroupsWrites() const { return false; }
  virtual base::Status BeginGroup();
  virtual base::Status CommitGroup();
  // Retention. Deletes in one transaction the oldest raw messages, lowest id
  // first and at most `maxMessages`, that were received before `before` (to
  // the second: one received within the second that `before` falls in
  // stays), with their records, IO values and events. Stops at the first
  // message that is younger, so one received after the clock was set back
  // waits until those stored before it are old enough. Offline events, which
  // have no record, go once they are stamped before `before`.
  virtual base::Result<PruneBatch> PruneOldest(const UtcTime& before, std::int64_t maxMessages) = 0;
  // received_at of the oldest (lowest id) raw message; nullopt when there is none.
  virtual base::Result<std::optional<std::string>> OldestReceivedAt() = 0;

  // Reads. An empty `imei` filter admits every message.
  // Newest first. `limit` < 0 sets no bound, `offset` < 0 counts as 0.
  virtual base::Result<std::vector<WebMessage>> RecentMessages(std::string_view imei, std::int64_t limit,
                                                               std::int64_t offset) = 0;
  virtual base::Result<std::int64_t> CountMessages(std::string_view imei) = 0;
  // Distinct non-empty IMEIs, ascending by bytes.
  virtual base::Result<std::vector<std::string>> KnownIMEIs() = 0;
  // The payload of one message; nullopt (not-found) when there is no such
  // message, an error only when the database fails.
  virtual base::Result<std::optional<std::string>> MessagePayload(std::int64_t id) = 0;
  // The newest `n` records with their IO values, newest first; n < 0 returns all.
  virtual base::Result<std::vector<DumpRow>> RecentRecords(std::int64_t n) = 0;
  // One record with its IO values; nullopt when there is none with that id.
  virtual base::Result<std::optional<ScannedRecord>> RecordByID(std::int64_t id) = 0;
  // The records stored after record `afterID` (ids above it), of one device
  // or of every device where `imei` is empty, in storage order (ascending
  // id), at most `limit` (< 0 sets no bound), each with all its IO values:
  // what a live viewer missed. Read off the primary key, for one device off
  // its (imei, id) index, so a short tail of a large table is read quickly.
  virtual base::Result<std::vector<ScannedRecord>> RecordsAfter(std::int64_t afterID, std::string_view imei,
                                                                std::int64_t limit) = 0;
  // The highest records id; 0 when there is no record.
  virtual base::Result<std::int64_t> LatestRecordID() = 0;
  // Whether a record of `imei` with device time `ts` is stored.
  virtual base::Result<bool> HasRecordAt(std::string_view imei, std::int64_t ts) = 0;
  // Hands the records of `scan` to `visit` one by one as they are read,
  // ordered by device, device time, then storage order; `visit` returns false
  // to stop early. The scan reads in a read session of its own, in one
  // snapshot of the database taken at its start: it holds up neither the
  // writes nor the other reads however long it runs, and it never holds more
  // than a few records in memory.
  base::Status ScanRecords(const RecordScan& scan, const std::function<bool(const ScannedRecord&)>& visit);
  // A read session on the store's database (see ReadSession).
  virtual base::Result<ReadSession> OpenReadSession() = 0;
  // One entry per known device (an IMEI of a raw message or of a record),
  // ascending by IMEI, at most `maxDevices` of them (the first ones). Each
  // device costs a few index look-ups (records(imei, ts), raw_messages(imei)),
  // whatever the number of its records; the reads come from one snapshot and
  // hold up neither the writes nor the other reads.
  virtual base::Result<std::vector<FleetDevice>> FleetLatest(std::int64_t maxDevices) = 0;

  // Events. Newest first: by ts descending, then id descending; off the
  // events indexes of (imei, ts), (type, ts), (imei, type, ts) and (ts).
  virtual base::Result<std::vector<StoredEvent>> Events(const EventQuery& query) = 0;
  // How many events the query finds, without its limit and offset.
  virtual base::Result<std::int64_t> CountEvents(const EventQuery& query) = 0;
  // What the event rules of `imei` start from when the server has not seen
  // the device since it started.
  virtual base::Result<DeviceEventOrigin> EventOrigin(std::string_view imei) = 0;

  // One event; nullopt when there is none with that id.
  virtual base::Result<std::optional<StoredEvent>> EventByID(std::int64_t id) = 0;

  // The outbox (see NewDelivery).
  // Takes or renews the lease on `target` for `owner` until `untilMs`
  // (Unix milliseconds): granted where no one holds it, `owner` holds it, or
  // its holder's lease ran out before `nowMs`. Only the holder delivers a
  // target, so that servers on one database neither deliver twice nor out
  // of order. Whether `owner` holds it now.
  virtual base::Result<bool> LeaseOutboxTarget(std::string_view target, std::string_view owner, std::int64_t nowMs,
                                               std::int64_t untilMs) = 0;
  // The first `limit` deliveries of `target` with ids above `afterID`, in id
  // order, each with what it carries (OutboxDelivery).
  base::Result<std::vector<OutboxDelivery>> OutboxAfter(std::string_view target, std::int64_t afterID,
                                                        std::int64_t limit);
  // The same rows without what they carry.
  virtual base::Result<std::vector<OutboxDelivery>> OutboxRows(std::string_view target, std::int64_t afterID,
                                                               std::int64_t limit) = 0;
  // Reads what each of `rows` carries, as OutboxAfter gives it.
  virtual base::Status ReadOutboxSubjects(std::vector<OutboxDelivery>& rows);
  // A failed try: the attempts so far and when to try next. An id no longer
  // there changes nothing.
  virtual base::Status RetryDelivery(std::int64_t id, std::int64_t attempts, std::int64_t nextMs) = 0;
  // Removes deliveries, delivered or dropped, in one transaction.
  virtual base::Status RemoveDeliveries(std::span<const std::int64_t> ids) = 0;
  // Every target with waiting deliveries, by key.
  virtual base::Result<std::vector<OutboxTarget>> OutboxTargets() = 0;
  // Removes every delivery of `target` (and its lease); how many there were.
  virtual base::Result<std::int64_t> DropOutboxTarget(std::string_view target) = 0;

  // Viewer accounts and their login sessions.
  // Adds an account; false when the name is taken.
  virtual base::Result<bool> AddAccount(const Account& account) = 0;
  // Every account, by name.
  virtual base::Result<std::vector<Account>> Accounts() = 0;
  virtual base::Result<std::optional<Account>> AccountByName(std::string_view name) = 0;
  // Whether any account exists (the viewer needs a login as soon as one does).
  virtual base::Result<bool> HasAccounts() = 0;
  // Removes an account and, in the same transaction, its login sessions; false when there is none.
  virtual base::Result<bool> RemoveAccount(std::string_view name) = 0;
  // Sets a new password hash and, in the same transaction, ends the account's login sessions; false when there is no such account.
  virtual base::Result<bool> SetAccountPassword(std::string_view name, std::string_view passwordHash) = 0;
  // Fails when the session's account does not exist.
  virtual base::Status AddLoginSession(const LoginSession& session) = 0;
  // The session with that token hash, nullopt when there is none (also when its account is gone).
  virtual base::Result<std::optional<LoginSession>> LoginSessionByHash(std::string_view tokenHash) = 0;
  virtual base::Status TouchLoginSession(std::string_view tokenHash, std::int64_t lastUsedMs) = 0;
  virtual base::Status RemoveLoginSession(std::string_view tokenHash) = 0;
  // Removes the sessions last used before `beforeMs`; returns how many.
  virtual base::Result<std::int64_t> RemoveLoginSessionsUsedBefore(std::int64_t beforeMs) = 0;

  // The names operators give devices, shown beside their IMEIs.
  // Sets or replaces the name of `imei`; the caller checks it (deviceNameFault).
  virtual base::Status SetDeviceName(std::string_view imei, std::string_view name) = 0;
  // Removes the name of `imei`; false when it had none.
  virtual base::Result<bool> ClearDeviceName(std::string_view imei) = 0;
  // Every name, by IMEI.
  virtual base::Result<std::map<std::string, std::string>> DeviceNames() = 0;

  // Commands to trackers (the commands table). Every state change is one
  // conditional statement, so that servers on one PostgreSQL database never
  // both take the same step.
  // Adds a waiting command; nullopt (nothing added) when the device already
  // has maxWaitingPerDevice waiting commands or all devices maxWaitingTotal.
  virtual base::Result<std::optional<std::int64_t>> AddCommand(const NewCommand& command) = 0;
  // wartend -> gesendet; false when the command is no longer waiting (another
  // server published it, or it expired): then it must not be published.
  virtual base::Result<bool> ClaimCommand(std::int64_t id, std::int64_t publishedMs) = 0;
  // gesendet -> zugestellt; false when it was in no such state.
  virtual base::Result<bool> MarkCommandDelivered(std::int64_t id, std::int64_t deliveredMs) = 0;
  // The answer of `imei`: the oldest of its commands that is published or
  // delivered (an answer proves the delivery) becomes beantwortet, with the
  // answer and the raw message it came in. Its id, nullopt when none waits
  // for an answer.
  virtual base::Result<std::optional<std::int64_t>> AnswerCommand(std::string_view imei, std::string_view answer,
                                                                  std::int64_t rawID, std::int64_t answeredMs) = 0;
  // wartend -> abgelaufen for the commands created before `beforeMs`; how many.
  virtual base::Result<std::int64_t> ExpireCommands(std::int64_t beforeMs) = 0;
  // The waiting commands, of one device or of every device where `imei` is
  // empty, oldest first, at most `limit`.
  virtual base::Result<std::vector<StoredCommand>> WaitingCommands(std::string_view imei, std::int64_t limit) = 0;
  // The commands of one device or of every device, newest first, at most `limit` (< 0: no bound).
  virtual base::Result<std::vector<StoredCommand>> Commands(std::string_view imei, std::int64_t limit) = 0;
  virtual base::Result<std::optional<StoredCommand>> CommandByID(std::int64_t id) = 0;

  // Health: a trivial query that reads the database. Waits for a connection,
  // and for locks other processes hold, until `deadline` at most; a write in
  // progress cannot hold it up longer.
  virtual base::Status Ping(std::chrono::steady_clock::time_point deadline) = 0;

  // How many reads wait for a connection at this moment, so that tests can
  // line a read up behind a write.
  virtual int waitingReads() const = 0;
};

}  // namespace rovelog
