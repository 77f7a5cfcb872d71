#pragma once

// The login check of the trackers: one configured user name and password.

#include <string>
#include <string_view>

#include "mqtt/core/hook.hpp"

namespace rovelog {

// Equal length and equal bytes; the duration depends on the length alone, not
// on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

class CredentialAuthHook : public mqtt::Hook {
 public:
  static constexpr std::string_view kID = "credential-auth";

  // Copies of the configured user name and password bytes; both are non-empty
  // whenever logins are required (the configuration refuses anything else).
  CredentialAuthHook(std::string username, std::string password);

  std::string_view id() const override { return kID; }
  bool provides(mqtt::HookEvent e) const override;
  bool onConnectAuthenticate(const mqtt::ClientInfo& client, const mqtt::Connect& connect) override;
  bool onACLCheck(const mqtt::ClientInfo& client, std::string_view topic, bool write) override;

 private:
  const std::string username_;
  const std::string password_;
};

}  // namespace rovelog
