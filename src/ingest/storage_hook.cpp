#include "ingest/storage_hook.hpp"

#include "tracker/avl_binary.hpp"
#include "tracker/codec.hpp"
#include "tracker/imei.hpp"
#include "store/store.hpp"

namespace rovelog {

std::string_view imeiFromTopic(std::string_view topic) {
  // Trackers publish under "{IMEI}/data" as well as under a prefix of their
  // platform ("teltonika/{IMEI}/data", "$aws/things/{IMEI}/shadow/update").
  for (std::size_t start = 0;;) {
    const std::size_t end = topic.find('/', start);
    const std::string_view level = topic.substr(start, end == std::string_view::npos ? end : end - start);
    if (isImei(level)) return level;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return topic.substr(0, topic.find('/'));
}

StorageHook::StorageHook(std::shared_ptr<Store> store, base::Logger& log) : store_(std::move(store)), log_(log) {}

void StorageHook::stop() { writer_.join(); }

base::Result<mqtt::Publish> StorageHook::onPublish(const mqtt::ClientInfo&, mqtt::Publish pk) {
  const std::string_view topic = pk.topic;
  const std::string_view imei = imeiFromTopic(topic);

  const auto rawID = store_->SaveRaw(topic, imei, pk.payload.view());
  if (!rawID) {
    log_.error("Rohdaten konnten nicht gespeichert werden", {{"topic", topic}, {"err", rawID.error()}});
    if (pk.qos != mqtt::QoS::AtMostOnce) return base::fail(rawID.error());
    return pk;
  }

  // A JSON text never starts with a zero byte or a binary codec id, so the
  // first bytes tell the two formats apart.
  const bool binary = isCodecBinary(pk.payload.view());
  const auto records = binary ? parseCodecBinary(pk.payload.view()) : parseCodecJSON(pk.payload.view());
  if (!records) {
    log_.debug(binary ? "Payload nicht als Codec 8 parsebar" : "Payload nicht als Codec-JSON parsebar",
               {{"topic", topic}, {"err", records.error()}});
    return pk;
  }

  for (const Record& record : *records) {
    if (auto saved = store_->SaveRecord(*rawID, imei, record); !saved)
      log_.error("Datensatz konnte nicht gespeichert werden", {{"topic", topic}, {"err", saved.error()}});
  }
  if (auto marked = store_->MarkParsed(*rawID); !marked) log_.error("MarkParsed", {{"err", marked.error()}});
  log_.info("Datensaetze gespeichert",
            {{"imei", imei}, {"topic", topic}, {"anzahl", static_cast<std::int64_t>(records->size())}});
  return pk;
}

}  // namespace rovelog
