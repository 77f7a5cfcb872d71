/*
 * Notices changes to the zone file by comparing stat snapshots: the stamp taken before each read
 * is kept in seen_, and poll() reads again only when a new one differs. Parsed zones become a
 * fresh set that install() swaps in under the mutex. The mutex guards current_ alone, not seen_,
 * so loadInitial() and poll() must not overlap.
 */
#include "events/geofence_watch.hpp"

#include <sys/stat.h>

namespace rovelog::events {

namespace {

std::int64_t nanosOf(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

ZoneFileWatch::ZoneFileWatch(std::string path, base::Logger& log)
    : path_(std::move(path)), log_(log), current_(std::make_shared<const Zones>()) {}

ZoneFileWatch::Stamp ZoneFileWatch::stampNow() const {
  struct stat st {};
  // A failed stat gives the default stamp, and two of those are equal: a file that stays missing
  // fails one poll, not each one.
  if (::stat(path_.c_str(), &st) != 0) return Stamp{};
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
}

void ZoneFileWatch::install(Zones zones) {
  auto next = std::make_shared<const Zones>(std::move(zones));
  std::lock_guard lock(mutex_);
  current_ = std::move(next);
}

std::shared_ptr<const Zones> ZoneFileWatch::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

base::Status ZoneFileWatch::loadInitial() {
  seen_ = stampNow();
  auto zones = loadZoneFile(path_);
  if (!zones) return base::fail(std::move(zones.error()));
  log_.info("Zonen geladen", {{"datei", path_}, {"zonen", zones->size()}});
  install(std::move(*zones));
  return {};
}

ZoneFileWatch::PollResult ZoneFileWatch::poll() {
  // Taken before reading: a file still being written changes again, and is
  // read again once it has.
  const Stamp now = stampNow();
  if (now == seen_) return PollResult::Unchanged;
  seen_ = now;
  auto zones = loadZoneFile(path_);
  if (!zones) {
    log_.error("Zonendatei nicht übernommen, die bisherigen Zonen gelten weiter",
               {{"datei", path_}, {"err", zones.error()}});
    return PollResult::Failed;
  }
  // Logged before install(), because the move empties the result.
  log_.info("Zonen neu geladen", {{"datei", path_}, {"zonen", zones->size()}});
  install(std::move(*zones));
  return PollResult::Loaded;
}

}  // namespace rovelog::events
