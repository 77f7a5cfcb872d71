#pragma once

// Commands to trackers: added to the commands table, published as
// {"CMD":"<text>"} at QoS 1 to the tracker's command topic while the tracker
// is connected (else when it next subscribes, in the order they were given),
// marked delivered at the tracker's PUBACK and answered by its next
// {"RSP":"<text>"} on its data topic.
//
// Which client is the tracker: one whose own certificate names the IMEI, or
// (without such a certificate) one whose session is subscribed to the
// device's command topic exactly, without wildcards. A monitor subscribed to
// "#" or "IMEI/#" is sent nothing on the tracker's behalf, and its PUBACK
// delivers nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/core/hook.hpp"
#include "store/store.hpp"

namespace rovelog {

// Bounds of the waiting commands: a device's, and all devices' together.
inline constexpr std::int64_t kMaxWaitingCommandsPerDevice = 20;
inline constexpr std::int64_t kMaxWaitingCommandsTotal = 10000;
// How often waiting commands are looked at (expiry; trackers that are
// connected to this server without a new subscription: a session resumed,
// a command added by another server on the same database).
inline constexpr auto kCommandSweepInterval = std::chrono::seconds(5);

struct CommandSettings {
  std::string topicTemplate = "{imei}/commands";  // commands.topic
  std::chrono::hours expireAfter{24};             // commands.expireHours
};

class CommandService final : public mqtt::Hook {
 public:
  static constexpr std::string_view kID = "commands";

  CommandService(std::shared_ptr<Store> store, mqtt::Broker& broker, base::Logger& log, CommandSettings settings);
  ~CommandService() override;

  std::string_view id() const override { return kID; }
  bool provides(mqtt::HookEvent e) const override {
    return e == mqtt::HookEvent::Subscribed || e == mqtt::HookEvent::Delivered;
  }
  void onSubscribed(const mqtt::ClientInfo& client, std::string_view filter) override;
  void onDelivered(const mqtt::ClientInfo& client, const mqtt::Delivery& delivery) override;
  // Ends the sweeps and the work in progress.
  void stop() override;

  // Starts the sweeps; once the broker serves.
  void start();

  // Adds the command `text` (checked by commandTextFault) for `imei`, given
  // by `who`, and publishes it when its tracker is connected, behind the
  // ones waiting before it. Blocks for the store: not on a network thread.
  // The command as stored afterwards; an error for a refused text, a full
  // bound of waiting commands or a failing store (German, for the user).
  base::Result<StoredCommand> submit(std::string_view imei, std::string_view text, std::string_view who);

  // For the storage hook: when `payload` is a tracker's answer
  // ({"RSP":...}), matches it to the oldest command of `imei` waiting for
  // one and returns true (the raw message `rawID` is stored already).
  bool takeAnswer(std::string_view imei, std::string_view payload, std::int64_t rawID);

  Store& store() { return *store_; }
  const std::string& topicTemplate() const { return settings_.topicTemplate; }

 private:
  // Whether `client`, with its session's `filters`, is the tracker `imei`.
  bool isTracker(const mqtt::ClientInfo& client, const std::vector<std::string>& filters, std::string_view imei) const;
  bool trackerConnected(std::string_view imei) const;
  // Publishes the waiting commands of `imei` in order while its tracker is
  // connected; on the work thread only.
  void deliverWaiting(const std::string& imei);
  void sweep();
  void armSweep();

  std::shared_ptr<Store> store_;
  mqtt::Broker& broker_;
  base::Logger& log_;
  const CommandSettings settings_;
  // One thread: the publishes of a device happen in order, and once.
  boost::asio::thread_pool work_{1};
  boost::asio::steady_timer sweepTimer_;
  std::atomic<bool> stopped_{false};
  std::once_flag stopOnce_;
};

}  // namespace rovelog
