#pragma once

// The storage hook: every accepted publish is stored raw, decoded and its
// records stored, each with the events it causes (DeviceEvents), before the
// broker acknowledges, retains or forwards it; each record stored goes on to
// the live feed, if there is one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/logger.hpp"
#include "base/metrics_text.hpp"
#include "ingest/device_events.hpp"
#include "live/live_event.hpp"
#include "mqtt/core/hook.hpp"

namespace rovelog {

class Store;
namespace live {
class Feed;
}

// The IMEI of a topic name: its first level that is an IMEI (15 digits with a
// valid Luhn check digit); when no level is one, the text before the first
// "/", or the whole name.
std::string_view imeiFromTopic(std::string_view topic);

// What the storage hook counts; written by its one thread, read by scrapes.
struct IngestStats {
  std::atomic<std::uint64_t> messagesStored{0};       // raw rows written
  std::atomic<std::uint64_t> recordsDecoded{0};       // records the payloads held
  std::atomic<std::uint64_t> payloadsUndecodable{0};  // stored with parsed = 0
  // Failed store calls, by operation.
  std::atomic<std::uint64_t> saveRawFailures{0};
  std::atomic<std::uint64_t> saveRecordFailures{0};
  std::atomic<std::uint64_t> markParsedFailures{0};
  // How long the store calls took, waiting for the connection included.
  base::LatencyHistogram saveRawLatency;
  base::LatencyHistogram saveRecordLatency;
  base::LatencyHistogram markParsedLatency;
  // Group commit: how long each batch took, from waiting for its devices and
  // the store to the end of its commit (the others' wait for the store).
  base::LatencyHistogram groupLatency;

  // Appends the families "messages_stored_total", "store_failures_total",
  // "records_decoded_total", "payloads_undecodable_total" and
  // "store_call_duration_seconds" (with operation "group" for the batches).
  void writeMetrics(base::MetricsText& out) const;
};

class StorageHook : public mqtt::Hook {
 public:
  static constexpr std::string_view kID = "sqlite-storage";

  // `writers` threads write the store: one where its calls run one at a time
  // anyway (SQLite), as many as it has connections where they run side by
  // side (PostgreSQL). With a `feed`, every record is published to it once
  // its transaction has committed (a record that failed to store is not);
  // publishing never waits for a viewer.
  //
  // With `groupCommit` (store.groupCommit) on a store that GroupsWrites(), the
  // writing thread stores every publish waiting when it gets free, up to
  // kMaxGroupPublishes and kMaxGroupBytes, in one transaction (see
  // onPublishBatch); elsewhere it is ignored.
  StorageHook(std::shared_ptr<Store> store, base::Logger& log, unsigned writers = 1,
              std::shared_ptr<live::Feed> feed = {}, bool groupCommit = false);

  // The bounds of a group, which holds the store (and the viewer's reads,
  // retention) from its start to its commit. A publish of 10 records with
  // about 17 IO values each (3 KB of JSON) takes about 0.3 ms to write: 64 of
  // them held the store for 21 ms on average, up to 50 ms. The bytes bound
  // takes about 20 of those, for groups of about 7 ms and the commit's
  // flush; of small publishes (one record) it takes the 32.
  static constexpr std::size_t kMaxGroupPublishes = 32;
  static constexpr std::size_t kMaxGroupBytes = 64 * 1024;

  std::string_view id() const override { return kID; }
  bool provides(mqtt::HookEvent e) const override { return e == mqtt::HookEvent::Publish; }

  // Returns the packet unchanged. The one refusal: a QoS 1 or 2 message whose
  // raw bytes could not be stored is not accepted, so the broker neither
  // acknowledges nor forwards it and the tracker sends it again later instead
  // of dropping it from its own buffer.
  base::Result<mqtt::Publish> onPublish(const mqtt::ClientInfo& client, mqtt::Publish pk) override;

  // The broker runs onPublish on the hook's writing threads.
  std::optional<boost::asio::any_io_executor> publishExecutor() override { return writer_.get_executor(); }

  // Group commit: the bounds above where it is on, else none.
  std::optional<mqtt::PublishBatching> publishBatching() override;
  // Every publish of the batch as onPublish stores it, all in one
  // transaction of the store, with a savepoint for each raw message and each
  // record: one that fails is rolled back alone, with the effect it has
  // without the group (a raw message refused, a record missing and logged),
  // and the rest commit. Then one commit; no publish of the batch is
  // acknowledged before it. A commit that fails (or a transaction that does
  // not begin) keeps nothing of the batch: each publish is then refused as a
  // failed raw message is. What follows a commit (the live feed, the
  // devices' event states, the stored events' handler) follows the group's.
  void onPublishBatch(std::span<mqtt::PublishCall> calls) override;
  // Runs what is queued on the writing thread to its end, then ends the thread.
  void stop() override;

  // A tracker's answer to a command goes to `take` (CommandService::
  // takeAnswer) once stored raw; when it takes the payload, the payload is not
  // decoded and does not count as undecodable. Only before the broker serves.
  using AnswerTaker = std::function<bool(std::string_view imei, std::string_view payload, std::int64_t rawID)>;
  void setAnswerTaker(AnswerTaker take) { takeAnswer_ = std::move(take); }

  const IngestStats& stats() const { return stats_; }
  // The events of the records: their settings and zones, where stored events
  // go on, the silence check.
  DeviceEvents& events() { return events_; }
  const DeviceEvents& events() const { return events_; }
  // The feed the records go to; null without one.
  const std::shared_ptr<live::Feed>& feed() const { return feed_; }

  // Called with each record once its transaction has committed, after the
  // feed, on the writing thread that stored it: it must not block. Set
  // before the first publish.
  using CommittedRecord = std::function<void(std::int64_t recordID, std::string_view imei, const Record& record)>;
  void onCommitted(CommittedRecord handler) { onCommitted_ = std::move(handler); }

 private:
  // What waits for the commit of a group.
  struct AfterCommit {
    std::uint64_t messages = 0;                    // raw rows written
    std::vector<bool> written;                     // per publish: its raw row was written
    std::vector<live::RecordSnapshot> snapshots;  // for the feed
    // For the committed-record handler: copies, since a batch's publishes
    // share one decode result.
    struct Committed {
      std::int64_t recordID = 0;
      std::string imei = {};
      Record record = {};
    };
    std::vector<Committed> committed;
  };
  // The writes of one publish: its raw row, its records each with its
  // events, the mark. Without `after` each of them commits on its own and
  // the feed gets the records at once; with it they are written into the
  // open group and what waits for the commit goes there.
  base::Result<mqtt::Publish> storePublish(mqtt::Publish pk, AfterCommit* after);
  // A publish whose raw message was not stored: QoS 0 goes on, QoS 1 and 2
  // are refused.
  base::Result<mqtt::Publish> rawFailed(mqtt::Publish pk, const base::Error& err);

  std::shared_ptr<Store> store_;
  const std::shared_ptr<live::Feed> feed_;
  CommittedRecord onCommitted_;
  base::Logger& log_;
  IngestStats stats_;
  AnswerTaker takeAnswer_;
  DeviceEvents events_;
  // On SQLite every write of the store goes over its one connection, one at
  // a time, so one thread does them all: publishes of all connections queue
  // here and each runs its whole sequence (raw row, records, mark) while the
  // thread stays awake. More threads would only wait for the store's lock,
  // each handing the connection to the next with a wake-up.
  boost::asio::thread_pool writer_;
  const bool groupCommit_;
};

}  // namespace rovelog
