#pragma once

// The broker hook that binds clients to their certificates: a tracker with a
// certificate of its own keeps to its own topics (device_topics.hpp), a
// revoked certificate is not let in, and the shared device certificate only
// while the configuration allows it. Clients without a certificate, and the
// shared certificate where allowed, keep every right the login gives them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/core/hook.hpp"

namespace rovelog {

struct DeviceCertPolicy {
  // dongle.sharedCertificate: whether the shared device certificate may log in.
  bool sharedCertificate = true;
  // The common name of the shared device certificate.
  std::string sharedCommonName;
  // Whether the certificate with this serial is revoked now; empty: none is.
  std::function<bool(std::string_view serial)> revoked;
  // commands.topic: a tracker may always subscribe to, and be sent, its own
  // command topic, whatever levels the template puts before its IMEI.
  std::string commandTopic = {};
};

class DeviceCertHook : public mqtt::Hook {
 public:
  static constexpr std::string_view kID = "device-certificates";

  explicit DeviceCertHook(DeviceCertPolicy policy) : policy_(std::move(policy)) {}

  std::string_view id() const override { return kID; }
  bool provides(mqtt::HookEvent e) const override {
    return e == mqtt::HookEvent::ConnectVeto || e == mqtt::HookEvent::TopicVeto;
  }
  std::optional<std::string> onConnectVeto(const mqtt::ClientInfo& client) override;
  bool onTopicVeto(const mqtt::ClientInfo& client, std::string_view topic, mqtt::TopicUse use) override;

 private:
  const DeviceCertPolicy policy_;
};

}  // namespace rovelog
