#pragma once

// The numbers and the health of a running `serve`, from the broker, the
// storage hook and the store together: what the web viewer answers at
// /metrics and /healthz.

#include <chrono>
#include <memory>
#include <string>

#include "mqtt/broker.hpp"

namespace rovelog {

class Store;
class StorageHook;

class ServiceMonitor {
 public:
  // The store must answer the health query within this time.
  static constexpr std::chrono::seconds kStoreAnswerWithin{1};

  // `databasePath` as the store was opened with it; `started` is when the
  // process started serving.
  ServiceMonitor(const mqtt::Broker& broker, std::shared_ptr<const StorageHook> hook, std::shared_ptr<Store> store,
                 std::string databasePath, std::chrono::system_clock::time_point started);

  // Every metric family (the live feed's too where the storage hook has
  // one), each name prefixed "rovelog_".
  std::string metrics() const;

  // Empty when the store answers a trivial query within kStoreAnswerWithin
  // and every listener of the broker accepts connections; else the reason.
  std::string healthProblem() const;

 private:
  const mqtt::Broker& broker_;
  std::shared_ptr<const StorageHook> hook_;
  std::shared_ptr<Store> store_;
  std::string databasePath_;
  std::chrono::system_clock::time_point started_;
};

}  // namespace rovelog
