#pragma once

// One libcurl easy handle (RAII) and what every transfer of the senders
// sets alike: no signals, a deadline, no output kept beyond a bound.

#include <chrono>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace rovelog::notify {

// What a transfer came to: delivered, or the reason it was not, in words
// that name neither a secret nor a URL's credentials.
struct SendResult {
  bool delivered = false;
  std::string error = {};
};

class CurlHandle {
 public:
  CurlHandle();
  CURL* get() const { return handle_.get(); }
  explicit operator bool() const { return handle_ != nullptr; }
  // Back to the defaults, keeping the connections open for the next transfer.
  void reset();
  // The text of a failed transfer.
  std::string errorText(CURLcode code) const;
  // For CURLOPT_ERRORBUFFER.
  char* errorBuffer() { return error_; }

 private:
  struct Cleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::unique_ptr<CURL, Cleanup> handle_;
  char error_[CURL_ERROR_SIZE] = {};
};

// libcurl's global set-up, once, before any thread uses it.
void initTransfers();

// Sets what every transfer sets: the deadline, no signals, the error buffer.
void commonOptions(CurlHandle& curl, std::chrono::milliseconds timeout);

}  // namespace rovelog::notify
