#pragma once

// A webhook's POST: the delivery's JSON, signed with the target's secret
// (X-Rovelog-Signature), over HTTP or HTTPS verified against the system's
// CA store or the target's CA file, within kWebhookTimeout. A 2xx answer
// delivers; any other answer, or none, does not. One handle per target,
// so that its connection is kept for the next delivery.

#include <chrono>
#include <string_view>

#include "notify/curl_handle.hpp"
#include "notify/targets.hpp"

namespace rovelog::notify {

inline constexpr std::chrono::seconds kWebhookTimeout{10};
inline constexpr std::string_view kSignatureHeader = "X-Rovelog-Signature";

class WebhookSender {
 public:
  explicit WebhookSender(WebhookSettings settings) : settings_(std::move(settings)) {}
  SendResult send(std::string_view body);

 private:
  WebhookSettings settings_;
  CurlHandle curl_;
};

}  // namespace rovelog::notify
