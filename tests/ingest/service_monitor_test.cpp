// The health answer and the metric families of a broker, storage hook and
// store put together as `serve` does, on a loopback port and a real file.
#include "ingest/service_monitor.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "ingest/storage_hook.hpp"
#include "live/live_feed.hpp"
#include "mqtt/broker.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

// A store on a fresh file, a broker with a plain listener and the storage hook.
class ServiceMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.addListener("tcp", "127.0.0.1:0").has_value()); }

  testing::TempDir dir_;
  const std::string path_ = dir_.file("rovelog.db");
  std::shared_ptr<Store> store_ = testing::openOrFail(path_);
  base::Logger log_{[](std::string_view) {}};
  mqtt::Broker broker_{log_};
  std::shared_ptr<StorageHook> hook_ = std::make_shared<StorageHook>(store_, log_);
};

TEST_F(ServiceMonitorTest, HealthNamesWhatIsMissing) {
  ASSERT_TRUE(broker_.addListener("tls", "127.0.0.1:0").has_value());
  ASSERT_TRUE(broker_.addHook(hook_).has_value());
  const ServiceMonitor monitor(broker_, hook_, store_, path_, std::chrono::system_clock::now());

  // Added but not yet accepting.
  EXPECT_EQ(monitor.healthProblem(), "MQTT-Listener nicht offen: tcp tls");
  ASSERT_TRUE(broker_.serve().has_value());
  EXPECT_EQ(monitor.healthProblem(), "");
  ASSERT_TRUE(store_->Close().has_value());
  EXPECT_EQ(monitor.healthProblem(), "Datenbank antwortet nicht: Datenbank ist geschlossen");
  broker_.close();
}

TEST_F(ServiceMonitorTest, MetricsOfEveryPartWithTheirPrefix) {
  const auto started = std::chrono::sys_seconds(std::chrono::seconds(1797518900));
  const ServiceMonitor monitor(broker_, hook_, store_, path_, started);

  const std::string text = monitor.metrics();
  const std::vector<std::string> expected = {
      "rovelog_process_start_time_seconds 1797518900",
      "rovelog_mqtt_connections_open{listener=\"tcp\"} 0",
      "rovelog_messages_stored_total 0",
      "rovelog_database_size_bytes " + std::to_string(std::filesystem::file_size(path_)),
  };
  for (const std::string& line : expected)
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  // Every sample's name carries the prefix.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("#") || line.starts_with("rovelog_")) << line;
    start = end + 1;
  }
}

// The sample lines of the live feed's families in `text`, in order.
std::vector<std::string> liveSamples(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.starts_with("rovelog_live_")) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

mqtt::Publish recordsPublish(std::string topic, int records) {
  mqtt::Publish pk;
  pk.topic = std::move(topic);
  std::string payload = "[";
  for (int i = 0; i < records; ++i) payload += (i ? "," : "") + std::string(R"({"ts":)") + std::to_string(i + 1) + "}";
  pk.payload = mqtt::Payload(payload + "]");
  pk.qos = mqtt::QoS::AtLeastOnce;
  pk.packetID = 1;
  return pk;
}

// The feed's numbers as the storage hook moves them: viewers open now,
// records published, viewers left behind, events too long to send; none of
// the families without a feed.
TEST_F(ServiceMonitorTest, MetricsOfTheLiveFeed) {
  const auto started = std::chrono::system_clock::now();
  EXPECT_EQ(liveSamples(ServiceMonitor(broker_, hook_, store_, path_, started).metrics()),
            std::vector<std::string>{});

  live::FeedBounds bounds;
  bounds.viewerBacklogBytes = 1024;
  auto feed = std::make_shared<live::Feed>(live::NamesReader{}, bounds);
  auto hook = std::make_shared<StorageHook>(store_, log_, 1, feed);
  const ServiceMonitor monitor(broker_, hook, store_, path_, started);
  EXPECT_EQ(liveSamples(monitor.metrics()),
            (std::vector<std::string>{"rovelog_live_viewers 0", "rovelog_live_events_total 0",
                                      "rovelog_live_viewers_overrun_total 0", "rovelog_live_events_too_long_total 0"}));

  const mqtt::ClientInfo client;
  auto reading = feed->subscribe();
  auto stalled = feed->subscribe();
  std::string out;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(hook->onPublish(client, recordsPublish("356307042441013/data", 3)).has_value());
    EXPECT_EQ(reading->pull(out, 1 << 20), live::Subscription::Pull::Data);
  }
  // A first level that is no IMEI is the device: far too long for an event.
  ASSERT_TRUE(hook->onPublish(client, recordsPublish(std::string(live::kMaxEventBytes, 'x') + "/data", 1)));
  EXPECT_EQ(stalled->pull(out, 1 << 20), live::Subscription::Pull::Overrun);
  EXPECT_EQ(liveSamples(monitor.metrics()),
            (std::vector<std::string>{"rovelog_live_viewers 2", "rovelog_live_events_total 12",
                                      "rovelog_live_viewers_overrun_total 1", "rovelog_live_events_too_long_total 1"}));
  stalled.reset();
  EXPECT_EQ(liveSamples(monitor.metrics()).front(), "rovelog_live_viewers 1");
  hook->stop();
}

}  // namespace
}  // namespace rovelog
