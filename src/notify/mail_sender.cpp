/*
 * Sends one finished message over SMTP. Each send resets the reused handle, sets all options again
 * and blocks in curl_easy_perform, which pulls the message through readUpload until it is used up
 * or kMailTimeout passes.
 */
#include "notify/mail_sender.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace rovelog::notify {
namespace {

struct Upload {
  std::string_view rest;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // Copies at most what curl's buffer holds; once rest is empty the 0 returned tells curl that the
  // upload is complete.
  const std::size_t len = std::min(size * n, upload->rest.size());
  std::memcpy(buffer, upload->rest.data(), len);
  upload->rest.remove_prefix(len);
  return len;
}

struct Recipients {
  struct Free {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Free> list;
  // The append returns the head of the list, so ownership is given up first: reset would otherwise
  // free the list it is about to hold.
  void add(const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }
};

}  // namespace

SendResult MailSender::send(std::string_view message) {
  if (!curl_) return {false, "libcurl: kein Handle"};
  curl_.reset();
  commonOptions(curl_, kMailTimeout);
  CURL* c = curl_.get();
  curl_easy_setopt(c, CURLOPT_URL, settings_.smtp.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (settings_.smtp.starts_with("smtp://"))
    curl_easy_setopt(c, CURLOPT_USE_SSL,
                     isLoopbackHost(urlHost(settings_.smtp)) ? static_cast<long>(CURLUSESSL_TRY)
                                                             : static_cast<long>(CURLUSESSL_ALL));
  if (!settings_.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings_.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  const std::string from = "<" + settings_.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  Recipients to;
  for (const std::string& address : settings_.to) to.add("<" + address + ">");
  // curl keeps pointers to this list and to upload below, so both must outlive curl_easy_perform.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, to.list.get());
  Upload upload{message};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode done = curl_easy_perform(c);
  if (done != CURLE_OK) return {false, curl_.errorText(done)};
  return {true, {}};
}

}  // namespace rovelog::notify
