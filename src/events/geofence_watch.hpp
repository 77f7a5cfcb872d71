#pragma once

// Keeps the zones in step with their file while the server runs. The owner
// calls poll() every few seconds (from a timer of its own: the watch has no
// thread); a changed file (another inode, size, modification or change
// time) is read again, and when it parses, its zones replace the current
// ones. A file that does not parse, or that went missing, leaves the zones
// as they were and logs one ERROR line with the reason and its place; it is
// read again once it changes.
//
// Readers on any thread take current(): an immutable zone set that stays
// valid for as long as they hold it, never one being built.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "events/geofence.hpp"

namespace rovelog::events {

class ZoneFileWatch {
 public:
  enum class PollResult {
    Unchanged,  // the file looks as when last read
    Loaded,     // read and now current
    Failed,     // changed but not taken; the previous zones stay
  };

  // Starts with no zones; nothing is read before loadInitial() or poll().
  ZoneFileWatch(std::string path, base::Logger& log);
  ZoneFileWatch(const ZoneFileWatch&) = delete;
  ZoneFileWatch& operator=(const ZoneFileWatch&) = delete;

  // Reads the file once, before serving: its error as it is, for the
  // caller to refuse to start (nothing is logged).
  base::Status loadInitial();

  // Looks at the file and reads it when it changed. Called from one thread
  // at a time.
  PollResult poll();

  // The zones in force (never null).
  std::shared_ptr<const Zones> current() const;

  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const Stamp&) const = default;
  };

  Stamp stampNow() const;
  void install(Zones zones);

  const std::string path_;
  base::Logger& log_;
  std::optional<Stamp> seen_;  // of the file last read, whether it parsed or not; none before the first look
  mutable std::mutex mutex_;
  std::shared_ptr<const Zones> current_;
};

}  // namespace rovelog::events
