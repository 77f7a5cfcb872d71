#pragma once

// The sender of the outbox: one thread per target, each delivering its
// target's waiting rows (Store::OutboxRows) one after another in id order,
// so a target that is down holds back its own queue only. A row leaves the
// table once delivered (2xx, or the SMTP server took the mail) or dropped,
// in batches (kRemoveInterval);
// a failed try is retried after a back-off that doubles from `first` up to
// `max` between tries, for `retryHours` after the row was written, then the
// row is dropped with an ERROR line. Delivery is at least once: a row sent
// but not yet removed when the process ends goes again, with the same `id`.
//
// Memory stays flat whatever waits: a target holds at most kWindow rows in
// memory (and the ids of at most kRemoveBatch delivered ones), the rest
// waits in the table. Servers on one database share the targets by the
// lease rows (Store::LeaseOutboxTarget): a target is delivered by the one
// server that holds its lease, renewed while it works.
//
// The body is built at delivery time from the stored event or record and the
// device's name as it is then (notify_json.hpp, mail_message.hpp), so the
// rows stay small; what retention deleted meanwhile is dropped with a WARN.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "base/metrics_text.hpp"
#include "notify/targets.hpp"
#include "store/store.hpp"

namespace rovelog::notify {

struct RetryTiming {
  static constexpr std::chrono::milliseconds kFirst{10'000};
  static constexpr std::chrono::milliseconds kMax{3'600'000};
  std::chrono::milliseconds first = kFirst;
  std::chrono::milliseconds max = kMax;
  std::int64_t retryHours = 48;
  // The wait after the `attempts`-th failed try (1, 2, ...).
  std::chrono::milliseconds after(std::int64_t attempts) const;
};

class Notifier {
 public:
  // The deliveries of one target held in memory at a time.
  static constexpr std::size_t kWindow = 32;
  // How long a lease lasts unless renewed; it is renewed at half of it.
  static constexpr std::chrono::milliseconds kLease{60'000};
  // How often an idle target looks for rows other servers wrote, and a
  // server without the lease whether it is free.
  static constexpr std::chrono::milliseconds kIdlePoll{1'000};
  static constexpr std::chrono::milliseconds kLeasePoll{5'000};
  // Delivered rows are removed from the table in batches: at the latest
  // after this long, or once this many have gathered. Each removal is a
  // commit the store's writes wait for; what a crash catches between two
  // goes again (at least once).
  static constexpr std::chrono::milliseconds kRemoveInterval{1'000};
  static constexpr std::size_t kRemoveBatch = 256;
  // How long an idle target waits after rows came before it reads them:
  // those of the next records come along in the same read.
  static constexpr std::chrono::milliseconds kGather{100};
  // How long the device names read for the bodies are used.
  static constexpr std::chrono::milliseconds kNamesFor{5'000};

  // `owner` names this server in the lease rows: the same after a restart
  // (so that a server killed with its leases takes them back at once), and
  // another for each server on one database.
  Notifier(std::shared_ptr<Store> store, base::Logger& log, std::vector<Target> targets, RetryTiming timing,
           std::string owner);
  // Stops the threads: a transfer under way ends first (at most its timeout).
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Removes the rows of targets no longer configured, one WARN per target
  // naming how many; before start().
  void dropUnconfigured();
  void start();
  void stop();
  // New rows were committed: the targets look at once instead of at their
  // next poll. Never blocks.
  void wake();

  // Appends "notify_queued", "notify_oldest_waiting_seconds",
  // "notify_delivered_total", "notify_failed_total" and
  // "notify_dropped_total", each per target (kind and label).
  void writeMetrics(base::MetricsText& out) const;

 private:
  struct Worker;
  void run(Worker& w);

  std::shared_ptr<Store> store_;
  base::Logger& log_;
  const RetryTiming timing_;
  const std::string owner_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace rovelog::notify
