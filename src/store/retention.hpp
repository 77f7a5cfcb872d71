#pragma once

// Retention: old raw messages deleted with their records, IO values and events, in
// small batches that leave the store to ingestion and the web viewer between
// them. The prune command runs one pass; `serve` runs a pass at its start and
// then at every interval on a thread of its own (RetentionTask).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "store/store.hpp"

namespace rovelog {

// How a pass sizes its batches and how long it leaves the store alone after
// each. The batch size adapts so that a batch holds the store for about
// `budget`; the pause after a batch is a multiple of the time it held the
// store. A batch's time is mostly the flush of its commit, which a busy disk
// can stretch to several times the usual: aiming at half of the 20 ms that a
// batch may take keeps the slow ones within it too.
struct PrunePacing {
  std::chrono::milliseconds budget{10};
  std::int64_t firstBatch = 200;
  std::int64_t minBatch = 10;
  std::int64_t maxBatch = 500;
  // After a batch that a call of this process waited for (ingestion, a page
  // view): `busyFactor` times its time, so that under full load the pass
  // takes about 1 / (busyFactor + 1) of the store. After one that nobody
  // waited for: `quietFactor` times its time. Never less than `minPause`.
  int busyFactor = 19;
  int quietFactor = 1;
  std::chrono::milliseconds minPause{1};

  // Inside `serve`, where the store's own lock shows who waits.
  static PrunePacing inService() { return {}; }
  // The prune command, beside a `serve` that may be writing the same file: its
  // writes cannot be seen waiting (they sleep in SQLite's busy handler), so
  // every pause is long enough for a waiting writer's next try to come.
  static PrunePacing besideService() {
    PrunePacing p;
    p.busyFactor = 2;
    p.quietFactor = 2;
    p.minPause = std::chrono::milliseconds(20);
    return p;
  }
};

// What a pass did.
struct PruneTotals {
  std::int64_t messages = 0;
  std::int64_t records = 0;
  std::int64_t ioValues = 0;
  std::int64_t events = 0;
  std::int64_t batches = 0;
  std::chrono::steady_clock::duration longestBatch{};  // the longest hold of the store
  std::chrono::steady_clock::duration batchP99{};      // 99 % of the batches held it no longer
  bool stopped = false;                                // ended early by `pause` returning false
};

// Sleeps for the pause between two batches; false ends the pass early (the
// service is stopping).
using PrunePause = std::function<bool(std::chrono::steady_clock::duration)>;

// A plain sleep, for the command.
bool sleepPause(std::chrono::steady_clock::duration pause);

// Deletes every raw message received before `before` (see Store::PruneOldest),
// oldest first, in batches paced by `pacing`. An error of a batch ends the
// pass; what earlier batches deleted stays deleted.
base::Result<PruneTotals> pruneBefore(Store& store, const UtcTime& before, const PrunePacing& pacing,
                                      const PrunePause& pause = sleepPause);

// The instant `days` days before `now`; the zero time when that lies before
// the year 1 (nothing is that old).
UtcTime retentionCutoff(const UtcTime& now, std::int64_t days);

// The housekeeping thread of `serve` for `retention.days`: a pass at once,
// then one every `interval`. Each pass that deleted something logs one INFO
// line (messages, records, the oldest remaining reception time, events); a failed
// pass logs an ERROR and the next pass tries again.
class RetentionTask {
 public:
  static constexpr std::chrono::minutes kInterval{10};

  RetentionTask(std::shared_ptr<Store> store, base::Logger& log, std::int64_t days,
                std::chrono::steady_clock::duration interval = kInterval, PrunePacing pacing = PrunePacing::inService());
  // Stops the thread (a batch under way is finished) and waits for it.
  ~RetentionTask();
  RetentionTask(const RetentionTask&) = delete;
  RetentionTask& operator=(const RetentionTask&) = delete;

  void stop();

 private:
  void run();
  void pass();
  // Waits `d` or until stopped; false when stopped.
  bool wait(std::chrono::steady_clock::duration d);

  std::shared_ptr<Store> store_;
  base::Logger& log_;
  std::int64_t days_;
  std::chrono::steady_clock::duration interval_;
  PrunePacing pacing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts when everything above is set
};

}  // namespace rovelog
