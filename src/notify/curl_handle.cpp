/*
 * Wraps one libcurl easy handle with the options the senders share. The order is reset,
 * commonOptions, then a sender's own options, because a reset clears whatever was set, the error
 * buffer included.
 */
#include "notify/curl_handle.hpp"

namespace rovelog::notify {

void initTransfers() { curl_global_init(CURL_GLOBAL_DEFAULT); }

CurlHandle::CurlHandle() : handle_(curl_easy_init()) {}

void CurlHandle::reset() {
  if (handle_) curl_easy_reset(handle_.get());
  // errorText takes an empty first byte as no detail.
  error_[0] = '\0';
}

std::string CurlHandle::errorText(CURLcode code) const {
  std::string text = curl_easy_strerror(code);
  if (error_[0] != '\0') text += ": " + std::string(error_);
  return text;
}

void commonOptions(CurlHandle& curl, std::chrono::milliseconds timeout) {
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl.errorBuffer());
}

}  // namespace rovelog::notify
