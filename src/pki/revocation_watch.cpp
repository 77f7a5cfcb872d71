/*
 * Polls the file's status on a thread and swaps a fit list into the shared ClientRevocation. A
 * changed stamp makes poll call readFit, and a list that passes goes to into_ and then to the
 * callback. loadInitial must finish before start, since it and the polling thread both write seen_
 * without a lock; mutex_ guards just stopping_.
 */
#include "pki/revocation_watch.hpp"

#include <cerrno>

namespace rovelog {
namespace {

std::int64_t nanosOf(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

std::chrono::sys_seconds wallClockNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

RevocationWatch::RevocationWatch(std::string path, std::vector<X509Ptr> cas, std::shared_ptr<ClientRevocation> into,
                                 base::Logger& log)
    : path_(std::move(path)), cas_(std::move(cas)), into_(std::move(into)), log_(log) {}

RevocationWatch::~RevocationWatch() {
  {
    // Set under the mutex, so that it cannot fall between run's check of stopping_ and its wait,
    // where the wake-up would be lost until the interval ends.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

RevocationWatch::Stamp RevocationWatch::stampNow() const {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return Stamp{};
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
}

base::Result<std::shared_ptr<const RevocationList>> RevocationWatch::readFit() const {
  auto read = readRevocationList(path_, cas_);
  if (!read) return base::fail(std::move(read.error()));
  // The file was there for stampNow but is gone now; an error, so that the list in force stays.
  if (!*read) return base::fail(base::errnoError(ENOENT, "open " + path_));
  std::shared_ptr<const RevocationList> list = std::move(**read);
  if (auto inForce = list->inForceAt(wallClockNow()); !inForce) return base::fail(std::move(inForce.error()));
  const auto current = into_->current();
  // With 7 in force, 6 is refused while 7 and 8 pass, so a list rewritten under the same number
  // still loads.
  if (current && list->number() < current->number())
    return base::fail("CRL-Nummer " + std::to_string(list->number()) + " ist kleiner als die der geltenden Liste (" +
                      std::to_string(current->number()) + ")");
  return list;
}

base::Status RevocationWatch::loadInitial() {
  seen_ = stampNow();
  if (!seen_.present) return {};
  auto list = readFit();
  if (!list) return base::fail(std::move(list.error()));
  log_.info("Sperrliste aktiv",
            {{"datei", path_}, {"eintraege", (*list)->serials().size()}, {"nummer", (*list)->number()}});
  into_->replace(std::move(*list));
  return {};
}

void RevocationWatch::start(InForce inForce) {
  inForce_ = std::move(inForce);
  thread_ = std::thread([this] { run(); });
}

void RevocationWatch::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kPollInterval, [this] { return stopping_; })) {
    lock.unlock();
    poll();
    lock.lock();
  }
}

void RevocationWatch::poll() {
  // Taken before reading: a file still being written changes again, and is
  // read again once it has.
  const Stamp now = stampNow();
  if (now == seen_) return;
  // Noted before the read succeeds or fails, so an unchanged faulty file is logged once and not at
  // every poll.
  seen_ = now;
  if (!now.present) {
    if (into_->current()) log_.warn("Sperrliste entfernt, die bisherige gilt weiter", {{"datei", path_}});
    return;
  }
  auto list = readFit();
  if (!list) {
    log_.error("Sperrliste fehlerhaft, die bisherige gilt weiter", {{"datei", path_}, {"err", list.error()}});
    return;
  }
  log_.info("Sperrliste neu geladen",
            {{"datei", path_}, {"eintraege", (*list)->serials().size()}, {"nummer", (*list)->number()}});
  // A reference of its own, since the next line moves *list away and the callback still needs the
  // list.
  const std::shared_ptr<const RevocationList> inForce = *list;
  into_->replace(std::move(*list));
  if (inForce_) inForce_(*inForce);
}

}  // namespace rovelog
