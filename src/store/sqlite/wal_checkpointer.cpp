#include "store/sqlite/wal_checkpointer.hpp"

#include <utility>

namespace rovelog {

base::Result<std::unique_ptr<WALCheckpointer>> WALCheckpointer::start(const std::string& path, FinishOnStore finish) {
  auto db = sqlite::Connection::open(path);
  if (!db) return base::fail(std::move(db.error()));
  // A connection finds the database's write-ahead log only once it has read
  // the database. Until then its checkpoints report no log and copy nothing,
  // and the whole copy would fall to the store's part, inside the store's
  // lock: about 2 ms of every 100 ms at full ingest on tmpfs, with every
  // publish waiting.
  if (auto read = db->exec("SELECT 1 FROM sqlite_schema LIMIT 1"); !read) return base::fail(std::move(read.error()));
  return std::make_unique<WALCheckpointer>(std::move(*db), std::move(finish));
}

WALCheckpointer::WALCheckpointer(sqlite::Connection db, FinishOnStore finish)
    : db_(std::move(db)), finish_(std::move(finish)), thread_([this](std::stop_token stop) { run(stop); }) {}

WALCheckpointer::~WALCheckpointer() {
  thread_.request_stop();
  thread_.join();
}

void WALCheckpointer::walCommitted(int frames) noexcept {
  frames_.store(frames, std::memory_order_relaxed);
  if (frames < kDueFrames || due_.exchange(true, std::memory_order_acq_rel)) return;
  const std::lock_guard lock(mutex_);
  wake_.notify_one();
}

void WALCheckpointer::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!wake_.wait(lock, stop, [this] { return due_.load(std::memory_order_acquire); })) return;
    lock.unlock();
    // The bulk of the copy and the flush of the database file, beside the
    // store's writes, again while the writes committed meanwhile are many.
    // A failure (another process's checkpoint running, a full disk) leaves
    // the log as it is; the store's part below tries again.
    for (int copy = 0; copy < kMaxCopies && !stop.stop_requested(); ++copy) {
      const auto done = db_.checkpointPassive();
      if (!done) break;
      copiedFrames_.store(done->checkpointedFrames, std::memory_order_relaxed);
      // A log that was started over in the meantime reports fewer frames.
      const int since = frames_.load(std::memory_order_relaxed) - done->logFrames;
      if (since <= kFinishFrames) break;
    }
    finish_();
    completed_.fetch_add(1, std::memory_order_acq_rel);
    due_.store(false, std::memory_order_release);
    lock.lock();
    if (wake_.wait_for(lock, stop, kMinInterval, [] { return false; }); stop.stop_requested()) return;
  }
}

}  // namespace rovelog
