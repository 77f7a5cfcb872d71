/*
 * Runs up to two background loops, one handing changed zones to the device events, the other
 * checking the devices for silence. Both sleep in wait(), which a stop ends early through the
 * shared flag and condition variable. The loops look at the flag between their steps, so stop()
 * can join them without cutting a check short.
 */
#include "ingest/event_task.hpp"

namespace rovelog {
namespace {

// The same clock and unit as the reception time StorageHook passes to saveRecord; the waits use
// the steady clock, which a change of the system time does not move.
std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EventTask::EventTask(DeviceEvents& events, events::ZoneFileWatch* zones, std::int64_t offlineMinutes,
                     base::Logger& log, Timing timing)
    : events_(events), zones_(zones), offlineMinutes_(offlineMinutes), log_(log), timing_(timing) {
  if (zones_) zoneThread_ = std::thread([this] { watchZones(); });
  if (offlineMinutes_ > 0) silenceThread_ = std::thread([this] { watchSilence(); });
}

EventTask::~EventTask() { stop(); }

// May be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable and is passed over.
void EventTask::stop() {
  {
    // Set under the mutex, so that a thread between testing the flag and falling asleep in wait()
    // cannot miss the wake-up.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (zoneThread_.joinable()) zoneThread_.join();
  if (silenceThread_.joinable()) silenceThread_.join();
}

// The predicate makes a spurious wake-up sleep on. A zero or negative `d` returns at once, still
// false if stopped.
bool EventTask::wait(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void EventTask::watchZones() {
  while (wait(timing_.zonePoll)) {
    // A file that does not parse is logged by the watch; its zones stay.
    if (zones_->poll() == events::ZoneFileWatch::PollResult::Loaded) events_.setZones(zones_->current());
  }
}

void EventTask::watchSilence() {
  const auto started = std::chrono::steady_clock::now();
  // Zero is a valid setting and checks as soon as the states are read; only a negative one means
  // offlineMinutes.
  const auto first = timing_.firstSilenceCheck.count() >= 0 ? timing_.firstSilenceCheck
                                                             : std::chrono::steady_clock::duration(
                                                                   std::chrono::minutes(offlineMinutes_));
  // The callback turns false after a stop, so that the load can learn of it.
  events_.loadKnownDevices([this] {
    const std::lock_guard lock(mutex_);
    return !stopping_;
  });
  log_.info("Ereigniszustand der bekannten Geräte gelesen", {{"geraete", events_.devices()}});
  // The time the load took counts towards the delay: with 10 minutes and a load of 2, this waits
  // 8. A load longer than the delay leaves a negative rest, and the check follows at once.
  if (!wait(first - (std::chrono::steady_clock::now() - started))) return;
  do {
    events_.checkSilence(wallClockMs());
  } while (wait(timing_.silenceCheck));
}

}  // namespace rovelog
