/*
 * Deletes old messages batch by batch and adapts to how long each batch held the store.
 * pruneBefore loops over the store's batches, and after each one that leaves more to do it picks
 * the next size and calls the pause it was given. RetentionTask repeats such passes on its own
 * thread. Its wait() serves both as that pause and as the interval between passes, so stop() cuts
 * either short.
 */
#include "store/retention.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace rovelog {
namespace {

using Duration = std::chrono::steady_clock::duration;

// The next batch size: smaller in proportion when the batch held the store
// beyond its budget, a quarter larger when it was full and took less than
// half of it.
std::int64_t nextBatchSize(const PrunePacing& pacing, std::int64_t size, const PruneBatch& batch) {
  const auto held = std::chrono::duration_cast<std::chrono::microseconds>(batch.held).count();
  const auto budget = std::chrono::duration_cast<std::chrono::microseconds>(pacing.budget).count();
  if (held > budget && held > 0) {
    // Multiplies before dividing to keep precision: 200 rows that took 20 ms on a 10 ms budget
    // give 80.
    size = size * budget * 4 / (held * 5);  // to four fifths of the budget
  } else if (batch.more && held * 2 < budget) {
    // The 1 lets sizes below 4 grow too, where a quarter rounds down to 0.
    size += size / 4 + 1;
  }
  return std::clamp(size, pacing.minBatch, pacing.maxBatch);
}

Duration pauseAfter(const PrunePacing& pacing, const PruneBatch& batch) {
  // With a busyFactor of 19, a batch of 8 ms that someone waited for is followed by a pause of 152
  // ms.
  const int factor = batch.waitedFor ? pacing.busyFactor : pacing.quietFactor;
  return std::max<Duration>(batch.held * factor, pacing.minPause);
}

}  // namespace

bool sleepPause(Duration pause) {
  std::this_thread::sleep_for(pause);
  return true;
}

base::Result<PruneTotals> pruneBefore(Store& store, const UtcTime& before, const PrunePacing& pacing,
                                      const PrunePause& pause) {
  PruneTotals totals;
  std::vector<Duration> held;
  const auto ended = [&totals, &held](bool stopped) {
    totals.stopped = stopped;
    if (!held.empty()) {
      // For 200 batches this is index 197, the 198th shortest. nth_element reorders `held`, which
      // is fine because the pass is over by then.
      const auto at = held.begin() + static_cast<std::ptrdiff_t>((held.size() - 1) * 99 / 100);
      std::nth_element(held.begin(), at, held.end());
      totals.batchP99 = *at;
    }
    return totals;
  };
  std::int64_t size = std::clamp(pacing.firstBatch, pacing.minBatch, pacing.maxBatch);
  for (;;) {
    auto batch = store.PruneOldest(before, size);
    if (!batch) return base::fail(std::move(batch.error()));
    ++totals.batches;
    totals.messages += batch->messages;
    totals.records += batch->records;
    totals.ioValues += batch->ioValues;
    totals.events += batch->events;
    totals.longestBatch = std::max(totals.longestBatch, batch->held);
    held.push_back(batch->held);
    if (!batch->more) return ended(false);
    size = nextBatchSize(pacing, size, *batch);
    // The pause comes only between batches, so a stop never interrupts one and the totals cover
    // all that was deleted.
    if (!pause(pauseAfter(pacing, *batch))) return ended(true);
  }
}

UtcTime retentionCutoff(const UtcTime& now, std::int64_t days) {
  // Compares whole days first, so that a huge `days` never reaches the subtraction below.
  const std::int64_t available = std::chrono::floor<std::chrono::days>(now.seconds - UtcTime::kZeroSeconds).count();
  if (days >= available) return UtcTime{};
  return UtcTime{now.seconds - std::chrono::days{days}, now.nanos};
}

// The first pass may already be running when the constructor returns. The logger is held by
// reference and must outlive the task.
RetentionTask::RetentionTask(std::shared_ptr<Store> store, base::Logger& log, std::int64_t days, Duration interval,
                             PrunePacing pacing)
    : store_(std::move(store)),
      log_(log),
      days_(days),
      interval_(interval),
      pacing_(pacing),
      thread_([this] { run(); }) {}

RetentionTask::~RetentionTask() { stop(); }

void RetentionTask::stop() {
  {
    // Set under the mutex so that a wait() about to sleep cannot miss it. The lock is released
    // before the join, because the thread needs it to leave wait().
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // After an earlier stop() the thread is no longer joinable, so the destructor can call this
  // again.
  if (thread_.joinable()) thread_.join();
}

bool RetentionTask::wait(Duration d) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wakeups and returns at once if the stop came before the wait.
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void RetentionTask::run() {
  do {
    pass();
  } while (wait(interval_));
}

void RetentionTask::pass() {
  const UtcTime before = retentionCutoff(UtcTime::now(), days_);
  auto totals = pruneBefore(*store_, before, pacing_, [this](Duration d) { return wait(d); });
  if (!totals) {
    log_.error("Aufbewahrung: alte Nachrichten konnten nicht gelöscht werden", {{"err", totals.error()}});
    return;
  }
  // A pass that was stopped early still reports what it had deleted.
  if (totals->messages == 0 && totals->events == 0) return;
  auto oldest = store_->OldestReceivedAt();
  std::string oldestText = "keine";
  if (oldest && *oldest) oldestText = **oldest;
  log_.info("alte Nachrichten gelöscht",
            {{"nachrichten", totals->messages},
             {"datensaetze", totals->records},
             {"ioWerte", totals->ioValues},
             {"aeltesteVerbleibende", oldestText},
             {"vor", formatTimestamp(UtcTime{before.seconds, 0})},
             {"laengsteSperreMs", std::chrono::duration_cast<std::chrono::milliseconds>(totals->longestBatch).count()},
             {"sperreP99Ms", std::chrono::duration_cast<std::chrono::milliseconds>(totals->batchP99).count()},
             {"ereignisse", totals->events}});
}

}  // namespace rovelog
