#pragma once

// What `serve` does for the events by the clock, on threads of their own so
// that neither the broker's nor the writers' threads wait for it: the zone
// file is looked at every 2 s and a changed one handed to the storage hook's
// rules; the devices' silence is checked every 30 s (EventTaskTiming).
//
// The first silence check comes offlineMinutes after the start, once every
// device known to the store has had its state read: a tracker gets that
// long to reconnect after the server itself was down, and one that stays
// silent is reported offline at the moment its silence reached the limit.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/logger.hpp"
#include "events/geofence_watch.hpp"
#include "ingest/device_events.hpp"

namespace rovelog {

struct EventTaskTiming {
  static constexpr std::chrono::seconds kZonePoll{2};
  static constexpr std::chrono::seconds kSilenceCheck{30};

  std::chrono::steady_clock::duration zonePoll = kZonePoll;
  std::chrono::steady_clock::duration silenceCheck = kSilenceCheck;
  // From the start to the first silence check; negative: offlineMinutes.
  std::chrono::steady_clock::duration firstSilenceCheck = std::chrono::seconds(-1);
};

class EventTask {
 public:
  using Timing = EventTaskTiming;

  // `zones` (may be null: no zone file) must outlive the task; so must
  // `events`. With `offlineMinutes` 0 there is no silence check.
  EventTask(DeviceEvents& events, events::ZoneFileWatch* zones, std::int64_t offlineMinutes, base::Logger& log,
            Timing timing = {});
  // Stops the threads (a check under way is finished) and waits for them.
  ~EventTask();
  EventTask(const EventTask&) = delete;
  EventTask& operator=(const EventTask&) = delete;

  void stop();

 private:
  void watchZones();
  void watchSilence();
  // Waits `d` or until stopped; false when stopped.
  bool wait(std::chrono::steady_clock::duration d);

  DeviceEvents& events_;
  events::ZoneFileWatch* zones_;
  const std::int64_t offlineMinutes_;
  base::Logger& log_;
  const Timing timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread zoneThread_;     // last: they start when everything above is set
  std::thread silenceThread_;
};

}  // namespace rovelog
