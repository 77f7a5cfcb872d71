#include "ingest/device_cert_hook.hpp"

#include "config/command_topic.hpp"
#include "ingest/device_topics.hpp"

namespace rovelog {

std::optional<std::string> DeviceCertHook::onConnectVeto(const mqtt::ClientInfo& client) {
  if (!client.certificate) return std::nullopt;
  // The handshake checked the list in force then; this catches a list that
  // came in between the handshake and the CONNECT.
  if (policy_.revoked && policy_.revoked(client.certificate->serial)) return "Zertifikat widerrufen";
  if (!policy_.sharedCertificate && client.certificate->commonName == policy_.sharedCommonName)
    return "gemeinsames Gerätezertifikat nicht zugelassen (dongle.sharedCertificate)";
  return std::nullopt;
}

bool DeviceCertHook::onTopicVeto(const mqtt::ClientInfo& client, std::string_view topic, mqtt::TopicUse use) {
  const auto imei = deviceIMEI(client);
  if (!imei) return false;
  if (!policy_.commandTopic.empty() && topic == commandTopicOf(policy_.commandTopic, *imei) &&
      use != mqtt::TopicUse::Publish)
    return false;
  if (use == mqtt::TopicUse::Subscribe) return !deviceMaySubscribe(*imei, topic);
  return !deviceMayPublish(*imei, topic);
}

}  // namespace rovelog
