/*
 * Ties a tracker to the topics under its own IMEI. The IMEI comes from the common name of the
 * client's certificate, and the publish and subscribe checks then compare it with the levels of a
 * topic name or filter, using the same IMEI test as imeiFromTopic.
 */
#include "ingest/device_topics.hpp"

#include "ingest/storage_hook.hpp"
#include "tracker/imei.hpp"

namespace rovelog {

// The view points into the client's certificate, so it must not outlive that string.
std::optional<std::string_view> deviceIMEI(const mqtt::ClientInfo& client) {
  if (!client.certificate || !isIMEI(client.certificate->commonName)) return std::nullopt;
  return std::string_view(client.certificate->commonName);
}

// imeiFromTopic falls back to the first level only when no level is an IMEI, so a valid `imei` can
// match only a level that is one.
bool deviceMayPublish(std::string_view imei, std::string_view topic) { return imeiFromTopic(topic) == imei; }

// "teltonika/{IMEI}/#" passes: the first level is skipped, the second matches, and what follows is
// not read. "+/{IMEI}/data" is refused at its first level.
bool deviceMaySubscribe(std::string_view imei, std::string_view filter) {
  for (std::size_t start = 0;;) {
    const std::size_t end = filter.find('/', start);
    const std::string_view level = filter.substr(start, end == std::string_view::npos ? end : end - start);
    if (level == imei) return true;
    if (level == "+" || level == "#" || isIMEI(level)) return false;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace rovelog
