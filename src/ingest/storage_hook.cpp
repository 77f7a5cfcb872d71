#include "ingest/storage_hook.hpp"

#include <chrono>

#include "live/live_event.hpp"
#include "live/live_feed.hpp"
#include "tracker/payload_decoder.hpp"
#include "tracker/imei.hpp"
#include "store/store.hpp"

namespace rovelog {

std::string_view imeiFromTopic(std::string_view topic) {
  // Trackers publish under "{IMEI}/data" as well as under a prefix of their
  // platform ("teltonika/{IMEI}/data", "$aws/things/{IMEI}/shadow/update").
  for (std::size_t start = 0;;) {
    const std::size_t end = topic.find('/', start);
    const std::string_view level = topic.substr(start, end == std::string_view::npos ? end : end - start);
    if (isIMEI(level)) return level;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return topic.substr(0, topic.find('/'));
}

namespace {

// Gives the decode result's memory back after an unusually large payload.
struct ReleaseLargeResult {
  DecodedRecords& decoded;
  ~ReleaseLargeResult() { decoded.releaseIfLarge(); }
};

template <class Call>
auto timed(base::LatencyHistogram& into, Call call) {
  const base::ScopedLatency latency(into);
  return call();
}

}  // namespace

void IngestStats::writeMetrics(base::MetricsText& out) const {
  using Type = base::MetricsText::Type;
  out.family("messages_stored_total", Type::Counter, "Gespeicherte MQTT-Nachrichten (Rohdaten)");
  out.sample({}, base::counted(messagesStored));
  out.family("store_failures_total", Type::Counter, "Fehlgeschlagene Datenbank-Aufrufe je Operation");
  out.sample({{"operation", "save_raw"}}, base::counted(saveRawFailures));
  out.sample({{"operation", "save_record"}}, base::counted(saveRecordFailures));
  out.sample({{"operation", "mark_parsed"}}, base::counted(markParsedFailures));
  out.family("records_decoded_total", Type::Counter, "Aus den Nachrichten dekodierte Datensätze");
  out.sample({}, base::counted(recordsDecoded));
  out.family("payloads_undecodable_total", Type::Counter,
             "Nachrichten, die weder Tracker-JSON noch Codec 8 sind (parsed = 0)");
  out.sample({}, base::counted(payloadsUndecodable));
  out.family("store_call_duration_seconds", Type::Histogram,
             "Dauer der Datenbank-Aufrufe je Operation, Warten auf die Verbindung eingeschlossen");
  saveRawLatency.writeTo(out, {{"operation", "save_raw"}});
  saveRecordLatency.writeTo(out, {{"operation", "save_record"}});
  markParsedLatency.writeTo(out, {{"operation", "mark_parsed"}});
  groupLatency.writeTo(out, {{"operation", "group"}});
}

StorageHook::StorageHook(std::shared_ptr<Store> store, base::Logger& log, unsigned writers,
                         std::shared_ptr<live::Feed> feed, bool groupCommit)
    : store_(std::move(store)),
      feed_(std::move(feed)),
      log_(log),
      events_(store_, log),
      writer_(writers < 1 ? 1 : writers),
      // A group holds the store's one connection for one thread; with more
      // writing threads (PostgreSQL) each stores on a connection of its own.
      groupCommit_(groupCommit && store_->GroupsWrites() && writers <= 1) {}

void StorageHook::stop() { writer_.join(); }

base::Result<mqtt::Publish> StorageHook::onPublish(const mqtt::ClientInfo&, mqtt::Publish pk) {
  return storePublish(std::move(pk), nullptr);
}

base::Result<mqtt::Publish> StorageHook::rawFailed(mqtt::Publish pk, const base::Error& err) {
  base::countOne(stats_.saveRawFailures);
  log_.error("Rohdaten konnten nicht gespeichert werden", {{"topic", pk.topic}, {"err", err}});
  if (pk.qos != mqtt::QoS::AtMostOnce) return base::fail(err);
  return pk;
}

base::Result<mqtt::Publish> StorageHook::storePublish(mqtt::Publish pk, AfterCommit* after) {
  // The server's time of reception: what the silence of a device counts from.
  const std::int64_t receivedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string_view topic = pk.topic;
  const std::string_view imei = imeiFromTopic(topic);

  const auto rawID = timed(stats_.saveRawLatency, [&] { return store_->SaveRaw(topic, imei, pk.payload.view()); });
  if (after) after->written.push_back(rawID.has_value());
  if (!rawID) return rawFailed(std::move(pk), rawID.error());
  if (after)
    ++after->messages;
  else
    base::countOne(stats_.messagesStored);
  if (takeAnswer_ && takeAnswer_(imei, pk.payload.view(), *rawID)) return pk;

  // Each thread keeps its decode result, so that a steady stream of payloads
  // reuses the same memory.
  thread_local DecodedRecords decoded;
  const ReleaseLargeResult release{decoded};
  const PayloadDecoding decoding = decodePayload(pk.payload.view(), decoded);
  if (!decoding.status) {
    base::countOne(stats_.payloadsUndecodable);
    log_.debug(decoding.binary ? "Payload nicht als Codec 8 parsebar" : "Payload nicht als Codec-JSON parsebar",
               {{"topic", topic}, {"err", decoding.status.error()}});
    return pk;
  }
  const DecodedRecords& records = decoded;

  stats_.recordsDecoded.fetch_add(records.size(), std::memory_order_relaxed);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto saved =
        timed(stats_.saveRecordLatency, [&] { return events_.saveRecord(*rawID, imei, records[i], receivedMs); });
    if (!saved) {
      base::countOne(stats_.saveRecordFailures);
      log_.error("Datensatz konnte nicht gespeichert werden", {{"topic", topic}, {"err", saved.error()}});
      continue;
    }
    if (after) {
      if (feed_) after->snapshots.push_back(live::snapshotOf(*saved, imei, records[i]));
      if (onCommitted_) after->committed.push_back({*saved, std::string(imei), toRecord(records[i])});
    } else {
      if (feed_) feed_->publish(live::snapshotOf(*saved, imei, records[i]));
      if (onCommitted_) onCommitted_(*saved, imei, toRecord(records[i]));
    }
  }
  if (auto marked = timed(stats_.markParsedLatency, [&] { return store_->MarkParsed(*rawID); }); !marked) {
    base::countOne(stats_.markParsedFailures);
    log_.error("MarkParsed", {{"err", marked.error()}});
  }
  log_.info("Datensaetze gespeichert",
            {{"imei", imei}, {"topic", topic}, {"anzahl", static_cast<std::int64_t>(records.size())}});
  return pk;
}

std::optional<mqtt::PublishBatching> StorageHook::publishBatching() {
  if (!groupCommit_) return std::nullopt;
  return mqtt::PublishBatching{kMaxGroupPublishes, kMaxGroupBytes};
}

void StorageHook::onPublishBatch(std::span<mqtt::PublishCall> calls) {
  if (!groupCommit_) return mqtt::Hook::onPublishBatch(calls);
  const base::ScopedLatency held(stats_.groupLatency);
  std::vector<std::string_view> imeis;
  imeis.reserve(calls.size());
  for (const mqtt::PublishCall& call : calls) imeis.push_back(imeiFromTopic(call.packet.topic));
  // The devices' locks before the store's (as the silence check takes them).
  events_.beginGroup(imeis);
  if (auto begun = store_->BeginGroup(); !begun) {
    events_.endGroup(false);
    for (mqtt::PublishCall& call : calls) call.result = rawFailed(std::move(call.packet), begun.error());
    return;
  }
  AfterCommit after;
  for (mqtt::PublishCall& call : calls) call.result = storePublish(std::move(call.packet), &after);
  auto committed = store_->CommitGroup();
  events_.endGroup(static_cast<bool>(committed));
  if (!committed) {
    // Nothing of the batch is stored: each publish as if its raw message had
    // failed (those whose raw message did fail are so already).
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (after.written[i] && calls[i].result)
        calls[i].result = rawFailed(std::move(*calls[i].result), committed.error());
    return;
  }
  stats_.messagesStored.fetch_add(after.messages, std::memory_order_relaxed);
  if (feed_)
    for (const live::RecordSnapshot& snapshot : after.snapshots) feed_->publish(snapshot);
  if (onCommitted_)
    for (const AfterCommit::Committed& c : after.committed) onCommitted_(c.recordID, c.imei, c.record);
}

}  // namespace rovelog
