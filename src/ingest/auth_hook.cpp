#include "ingest/auth_hook.hpp"

namespace rovelog {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Accumulate every difference instead of stopping at the first one, so the
  // time taken tells nothing about how much of a guess was right.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

CredentialAuthHook::CredentialAuthHook(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {}

bool CredentialAuthHook::provides(mqtt::HookEvent e) const {
  return e == mqtt::HookEvent::ConnectAuthenticate || e == mqtt::HookEvent::ACLCheck;
}

bool CredentialAuthHook::onConnectAuthenticate(const mqtt::ClientInfo&, const mqtt::Connect& connect) {
  // A missing user name or password counts as empty and never matches, since
  // the configured values are never empty. Both comparisons always run.
  const bool userOk = constantTimeEqual(connect.username.value_or(std::string()), username_);
  const bool passOk = constantTimeEqual(connect.password.value_or(std::string()), password_);
  return userOk && passOk;
}

bool CredentialAuthHook::onACLCheck(const mqtt::ClientInfo&, std::string_view, bool) { return true; }

}  // namespace rovelog
