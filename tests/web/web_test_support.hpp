#pragma once

// Shared pieces of the web viewer tests: a store-less source of page reads.

#include <map>
#include <string>
#include <vector>

#include "support/scoped_time_zone.hpp"
#include "web/message_list_page.hpp"

namespace rovelog::testing {

// Page reads over a list of messages held in memory, newest last, with
// switches that make each read fail. Records what it was asked.
class FakePageReads final : public PageReads {
 public:
  std::vector<WebMessage> messages;  // ascending IDs
  std::vector<std::string> known;
  std::map<std::string, std::string> names;
  bool failCount = false, failRecent = false, failIMEIs = false, failNames = false, failLatest = false;
  std::int64_t latestRecord = 0;
  std::vector<std::string> calls;
  std::int64_t lastLimit = -1, lastOffset = -1;

  base::Result<std::int64_t> count(std::string_view imei) override {
    calls.push_back("count");
    if (failCount) return base::fail("count broke");
    return static_cast<std::int64_t>(matching(imei).size());
  }
  base::Result<std::vector<WebMessage>> recent(std::string_view imei, std::int64_t limit,
                                               std::int64_t offset) override {
    calls.push_back("recent");
    lastLimit = limit;
    lastOffset = offset;
    if (failRecent) return base::fail("recent broke");
    auto all = matching(imei);
    std::vector<WebMessage> out;
    for (auto i = static_cast<std::int64_t>(all.size()) - 1 - offset; i >= 0 && static_cast<std::int64_t>(out.size()) < limit;
         --i)
      out.push_back(all[static_cast<std::size_t>(i)]);
    return out;
  }
  base::Result<std::vector<std::string>> imeis() override {
    calls.push_back("imeis");
    if (failIMEIs) return base::fail("imeis broke");
    return known;
  }
  // Not among the calls: the cases that follow the calls predate names.
  base::Result<std::map<std::string, std::string>> deviceNames() override {
    if (failNames) return base::fail("names broke");
    return names;
  }
  base::Result<std::int64_t> latestRecordID() override {
    calls.push_back("latest");
    if (failLatest) return base::fail("latest broke");
    return latestRecord;
  }

  // n messages of one device with IDs 1..n.
  static FakePageReads withMessages(int n, const std::string& imei = "350000000000001") {
    FakePageReads reads;
    for (int i = 1; i <= n; ++i) {
      WebMessage m;
      m.ID = i;
      m.IMEI = imei;
      m.Topic = imei + "/data";
      m.Payload = "{}";
      reads.messages.push_back(m);
    }
    reads.known = {imei};
    return reads;
  }

 private:
  std::vector<WebMessage> matching(std::string_view imei) const {
    std::vector<WebMessage> out;
    for (const auto& m : messages)
      if (imei.empty() || m.IMEI == imei) out.push_back(m);
    return out;
  }
};

}  // namespace rovelog::testing
