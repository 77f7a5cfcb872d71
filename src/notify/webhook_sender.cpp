/*
 * Posts one JSON body to a webhook and reduces the outcome to a SendResult. Each send resets the
 * sender's one handle, applies the common options before its own, runs the transfer and maps a
 * curl error or the HTTP status to success or an error text.
 */
#include "notify/webhook_sender.hpp"

#include <memory>
#include <string>

#include "notify/signature.hpp"

namespace rovelog::notify {
namespace {

struct HeaderList {
  struct Free {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Free> list;
  // The old head is released before the append, since curl_slist_append may return that same head
  // and reset would then free the list it had just stored.
  void add(const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }
};

// The receiver's answer is not read: its bytes go nowhere.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

SendResult WebhookSender::send(std::string_view body) {
  if (!curl_) return {false, "libcurl: kein Handle"};
  curl_.reset();
  commonOptions(curl_, kWebhookTimeout);
  CURL* c = curl_.get();
  HeaderList headers;
  headers.add("Content-Type: application/json");
  headers.add(std::string(kSignatureHeader) + ": " + signatureHeaderValue(settings_.secret, body));
  // No "Expect: 100-continue" round trip before the body.
  headers.add("Expect:");
  curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, and a string_view need not end in NUL, so the size
  // is set explicitly.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  if (!settings_.ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca.c_str());
  const CURLcode done = curl_easy_perform(c);
  if (done != CURLE_OK) return {false, curl_.errorText(done)};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return {true, {}};
  return {false, "HTTP " + std::to_string(status)};
}

}  // namespace rovelog::notify
