#pragma once

// One mail through the target's SMTP server with libcurl: smtps:// speaks
// TLS from the start, smtp:// must switch to it (STARTTLS, required) unless
// the server is on the loopback interface; the server's certificate is
// verified against the system's CA store. Logs in with user and password
// where a user is set.

#include <chrono>
#include <string_view>

#include "notify/curl_handle.hpp"
#include "notify/targets.hpp"

namespace rovelog::notify {

inline constexpr std::chrono::seconds kMailTimeout{30};

class MailSender {
 public:
  explicit MailSender(MailSettings settings) : settings_(std::move(settings)) {}
  // `message` as mailMessage writes it.
  SendResult send(std::string_view message);
  const MailSettings& settings() const { return settings_; }

 private:
  MailSettings settings_;
  CurlHandle curl_;
};

}  // namespace rovelog::notify
