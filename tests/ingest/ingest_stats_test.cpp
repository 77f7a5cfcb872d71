// What the storage hook counts for the metrics, for each way a publish can
// go: decoded, not decodable, refused by the store at each of its steps.
// Failures of the store are provoked with triggers over a second connection.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "base/metrics_text.hpp"
#include "ingest/storage_hook.hpp"
#include "mqtt/core/hook.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

constexpr const char* kThreeRecords = R"([{"ts":1000,"sp":1},{"ts":2000,"sp":2},{"ts":3000,"sp":3}])";

TEST(IngestStats, CountsEachOutcomeOfAPublish) {
  struct Case {
    std::string name;
    std::string trigger;  // SQL run over a second connection first; empty: none
    std::string payload;
    // The sample lines the hook's metrics must hold afterwards.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"decoded", "", kThreeRecords,
       {"messages_stored_total 1", "records_decoded_total 3", "payloads_undecodable_total 0",
        "store_call_duration_seconds_count{operation=\"save_raw\"} 1",
        "store_call_duration_seconds_count{operation=\"save_record\"} 3",
        "store_call_duration_seconds_count{operation=\"mark_parsed\"} 1",
        "store_failures_total{operation=\"save_raw\"} 0", "store_failures_total{operation=\"save_record\"} 0",
        "store_failures_total{operation=\"mark_parsed\"} 0"}},
      {"not decodable", "", "kein JSON",
       {"messages_stored_total 1", "records_decoded_total 0", "payloads_undecodable_total 1",
        "store_call_duration_seconds_count{operation=\"save_raw\"} 1",
        "store_call_duration_seconds_count{operation=\"save_record\"} 0",
        "store_call_duration_seconds_count{operation=\"mark_parsed\"} 0"}},
      {"raw row refused", "CREATE TRIGGER t BEFORE INSERT ON raw_messages BEGIN SELECT RAISE(ABORT, 'voll'); END",
       kThreeRecords,
       {"messages_stored_total 0", "records_decoded_total 0", "store_failures_total{operation=\"save_raw\"} 1",
        "store_call_duration_seconds_count{operation=\"save_raw\"} 1",
        "store_call_duration_seconds_count{operation=\"save_record\"} 0"}},
      {"one record refused",
       "CREATE TRIGGER t BEFORE INSERT ON records WHEN NEW.ts = 2000 BEGIN SELECT RAISE(ABORT, 'nein'); END",
       kThreeRecords,
       {"messages_stored_total 1", "records_decoded_total 3", "store_failures_total{operation=\"save_record\"} 1",
        "store_failures_total{operation=\"mark_parsed\"} 0",
        "store_call_duration_seconds_count{operation=\"save_record\"} 3"}},
      {"mark refused",
       "CREATE TRIGGER t BEFORE UPDATE OF parsed ON raw_messages BEGIN SELECT RAISE(ABORT, 'gesperrt'); END",
       kThreeRecords,
       {"messages_stored_total 1", "store_failures_total{operation=\"mark_parsed\"} 1",
        "store_call_duration_seconds_count{operation=\"mark_parsed\"} 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("rovelog.db");
    auto store = testing::openOrFail(path);
    if (!c.trigger.empty()) testing::Peer(path).exec(c.trigger);
    base::Logger log([](std::string_view) {});
    StorageHook hook(store, log);
    mqtt::Publish pk;
    pk.topic = "356307042441013/data";
    pk.payload = mqtt::Payload(c.payload);
    static_cast<void>(hook.onPublish(mqtt::ClientInfo{}, pk));

    base::MetricsText out("");
    hook.stats().writeMetrics(out);
    for (const std::string& line : c.lines) EXPECT_NE(out.text().find("\n" + line + "\n"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace rovelog
