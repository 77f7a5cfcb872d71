#include "ingest/service_monitor.hpp"

#include <filesystem>
#include <system_error>

#include "base/metrics_text.hpp"
#include "ingest/live_metrics.hpp"
#include "ingest/storage_hook.hpp"
#include "store/database_name.hpp"
#include "store/store.hpp"

namespace rovelog {

namespace {

constexpr std::string_view kMetricPrefix = "rovelog_";

// The size of a file; 0 when it is not there (no write-ahead log yet).
std::uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

ServiceMonitor::ServiceMonitor(const mqtt::Broker& broker, std::shared_ptr<const StorageHook> hook,
                               std::shared_ptr<Store> store, std::string databasePath,
                               std::chrono::system_clock::time_point started)
    : broker_(broker),
      hook_(std::move(hook)),
      store_(std::move(store)),
      databasePath_(std::move(databasePath)),
      started_(started) {}

std::string ServiceMonitor::metrics() const {
  using Type = base::MetricsText::Type;
  base::MetricsText out{std::string(kMetricPrefix)};
  out.family("process_start_time_seconds", Type::Gauge, "Startzeit des Dienstes in Sekunden seit 1970 (UTC)");
  out.sample({}, std::chrono::duration<double>(started_.time_since_epoch()).count());
  broker_.writeMetrics(out);
  hook_->stats().writeMetrics(out);
  if (hook_->feed()) writeLiveMetrics(out, *hook_->feed());
  // The sizes of the files of an SQLite database; a PostgreSQL server keeps its own figures.
  if (isPostgresURI(databasePath_)) return out.text();
  out.family("database_size_bytes", Type::Gauge, "Größe der SQLite-Datei");
  out.sample({}, fileSize(databasePath_));
  out.family("database_wal_size_bytes", Type::Gauge, "Größe des Write-Ahead-Logs der SQLite-Datei (-wal)");
  out.sample({}, fileSize(databasePath_ + "-wal"));
  return out.text();
}

std::string ServiceMonitor::healthProblem() const {
  if (auto answered = store_->Ping(std::chrono::steady_clock::now() + kStoreAnswerWithin); !answered)
    return "Datenbank antwortet nicht: " + answered.error().message;
  const auto closed = broker_.closedListeners();
  if (closed.empty()) return {};
  std::string problem = "MQTT-Listener nicht offen:";
  for (const auto& id : closed) problem += " " + id;
  return problem;
}

}  // namespace rovelog
