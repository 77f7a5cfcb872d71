/*
 * Delivers the rows of the store's outbox table to webhooks and mail servers, with one thread per
 * target. Each thread leases its target, reads a window of rows and sends them in order; a head
 * that fails holds back those behind it until its next try. Ids of sent or dropped rows gather in
 * done and leave the table in batches, after the send, so a delivery can go out more than once.
 * Threads and callers share the woken and stopping flags under the worker's mutex and the atomic
 * counters that writeMetrics reads.
 */
#include "notify/notifier.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <variant>

#include "notify/mail_message.hpp"
#include "notify/mail_sender.hpp"
#include "notify/notify_json.hpp"
#include "notify/webhook_sender.hpp"
#include "store/store_time.hpp"

namespace rovelog::notify {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kMsPerHour = 3'600'000;

std::string subjectID(const OutboxDelivery& d) {
  return d.eventID ? eventSubjectID(*d.eventID) : recordSubjectID(d.recordID.value_or(0));
}

std::string mailDomain(std::string_view from) {
  const std::size_t at = from.rfind('@');
  return at == std::string_view::npos ? "rovelog" : std::string(from.substr(at + 1));
}

}  // namespace

// Doubles from first up to max: with first 10 s and max 60 s, attempts 1, 2, 3 and 4 wait 10, 20,
// 40 and 60 s. The loop stops once max is reached, so a large count does not go on doubling.
std::chrono::milliseconds RetryTiming::after(std::int64_t attempts) const {
  std::chrono::milliseconds wait = first;
  for (std::int64_t i = 1; i < attempts && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

// The state of one target. It is held by pointer because its thread keeps a reference and a mutex
// cannot move; the sender is used by that thread alone.
struct Notifier::Worker {
  explicit Worker(Target t) : target(std::move(t)) {
    if (target.kind == Target::Kind::Webhook)
      sender.emplace<WebhookSender>(target.webhook);
    else
      sender.emplace<MailSender>(target.mail);
  }
  const Target target;
  std::variant<std::monostate, WebhookSender, MailSender> sender;
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> dropped{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  bool stopping = false;
  std::thread thread;

  // Waits `d` at most; false once stopping.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, d, [this] { return stopping || woken; });
    // A wake that came while nobody waited is still set and ends the next wait at once, so none is
    // lost.
    woken = false;
    return !stopping;
  }
  // Waits `d` whatever comes meanwhile, unless stopped; false once stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // woken stays set here, so rows announced during the pause end the next wait at once.
    wake.wait_for(lock, d, [this] { return stopping; });
    return !stopping;
  }
  bool going() {
    const std::lock_guard lock(mutex);
    return !stopping;
  }
};

Notifier::Notifier(std::shared_ptr<Store> store, base::Logger& log, std::vector<Target> targets, RetryTiming timing,
                   std::string owner)
    : store_(std::move(store)), log_(log), timing_(timing), owner_(std::move(owner)) {
  for (Target& t : targets) workers_.push_back(std::make_unique<Worker>(std::move(t)));
}

Notifier::~Notifier() { stop(); }

// Compares the targets in the table with the workers' keys and drops the rows of those without a
// worker; with no workers that is all of them. A failed drop leaves its rows and goes on with the
// next target.
void Notifier::dropUnconfigured() {
  auto waiting = store_->OutboxTargets();
  if (!waiting) {
    log_.error("Warteschlange der Benachrichtigungen konnte nicht gelesen werden", {{"err", waiting.error()}});
    return;
  }
  for (const OutboxTarget& t : *waiting) {
    bool known = false;
    for (const auto& w : workers_) known = known || w->target.key == t.target;
    if (known) continue;
    auto dropped = store_->DropOutboxTarget(t.target);
    if (!dropped) {
      log_.error("Zustellungen eines entfernten Ziels konnten nicht verworfen werden",
                 {{"ziel", t.target}, {"err", dropped.error()}});
      continue;
    }
    log_.warn("Zustellungen an ein nicht mehr eingetragenes Ziel verworfen",
              {{"ziel", t.target}, {"anzahl", *dropped}});
  }
}

void Notifier::start() {
  // A running worker is passed over. After stop a new thread would end at once, since stopping is
  // not set back.
  for (auto& w : workers_)
    if (!w->thread.joinable()) w->thread = std::thread([this, &w = *w] { run(w); });
}

void Notifier::stop() {
  // All workers are told first and joined afterwards, so they wind down side by side; a transfer
  // under way is waited for.
  for (auto& w : workers_) {
    {
      const std::lock_guard lock(w->mutex);
      // Set under the lock, or a worker between its check and its sleep would miss the notify.
      w->stopping = true;
    }
    w->wake.notify_all();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

void Notifier::wake() {
  // Called for every record stored: a target already woken is not woken
  // again, so a busy one costs the storing thread no more than a lock.
  for (auto& w : workers_) {
    {
      const std::lock_guard lock(w->mutex);
      if (w->woken) continue;
      w->woken = true;
    }
    w->wake.notify_one();
  }
}

void Notifier::run(Worker& w) {
  const Target& target = w.target;
  const std::string kind(target.kindName());
  std::deque<OutboxDelivery> window;
  // Delivered or dropped, not yet removed from the table: skipped when the
  // head of the queue is read again.
  std::vector<std::int64_t> done;
  auto lastRemoval = Clock::now();
  std::map<std::string, std::string> names;
  auto namesRead = Clock::time_point{};
  std::int64_t leaseUntil = 0;
  bool failing = false;
  bool readFailing = false;

  // Forgets the ids whether or not the removal worked, so the next readHead starts from the very
  // head again.
  const auto flush = [&] {
    lastRemoval = Clock::now();
    if (done.empty()) return;
    if (auto removed = store_->RemoveDeliveries(done); !removed) {
      // They stay in the table and go again: at least once.
      log_.error("Zugestellte Benachrichtigungen konnten nicht entfernt werden",
                 {{"ziel", target.label}, {"err", removed.error()}});
    }
    done.clear();
  };
  const auto finish = [&](const OutboxDelivery& d) {
    done.push_back(d.id);
    // Destroys the element d refers to: its id is taken before, and no caller may touch d
    // afterwards.
    window.pop_front();
    if (done.size() >= kRemoveBatch || Clock::now() - lastRemoval >= kRemoveInterval) flush();
  };
  const auto drop = [&](const OutboxDelivery& d) {
    w.dropped.fetch_add(1, std::memory_order_relaxed);
    finish(d);
  };
  // The head of the queue into the window, past the rows sent since the
  // last removal (right after one, from the very head: on PostgreSQL a row
  // may commit after one with a higher id, and is found there at the latest
  // kRemoveInterval later); false where the table could not be read.
  const auto readHead = [&]() -> bool {
    // With 4, 5 and 7 done, reading starts behind 7; a row 6 committed late shows up after the
    // next flush, when this is 0 again.
    const std::int64_t after = done.empty() ? 0 : *std::max_element(done.begin(), done.end());
    auto rows = store_->OutboxRows(target.key, after, static_cast<std::int64_t>(kWindow));
    if (rows) {
      std::erase_if(*rows,
                    [&](const OutboxDelivery& d) { return std::find(done.begin(), done.end(), d.id) != done.end(); });
      if (auto read = store_->ReadOutboxSubjects(*rows); !read) rows = base::fail(std::move(read.error()));
    }
    if (!rows) {
      // readFailing limits the log to the first failure of a series; the next good read clears it.
      if (!readFailing)
        log_.error("Warteschlange der Benachrichtigungen konnte nicht gelesen werden",
                   {{"ziel", target.label}, {"err", rows.error()}});
      readFailing = true;
      return false;
    }
    readFailing = false;
    for (OutboxDelivery& d : *rows) window.push_back(std::move(d));
    // Names are read only when there is something to send, at most once per kNamesFor; after a
    // failure the old ones stay.
    if (!window.empty() && Clock::now() - namesRead >= kNamesFor) {
      if (auto read = store_->DeviceNames(); read) names = std::move(*read);
      namesRead = Clock::now();
    }
    return true;
  };

  while (w.going()) {
    const std::int64_t now = unixMillisNow();
    // Renewed once less than half of the lease is left, so a pass goes on with at least half of
    // it.
    if (leaseUntil - now < kLease.count() / 2) {
      auto leased = store_->LeaseOutboxTarget(target.key, owner_, now, now + kLease.count());
      if (!leased || !*leased) {
        if (!leased && !readFailing)
          log_.error("Warteschlange der Benachrichtigungen konnte nicht gelesen werden",
                     {{"ziel", target.label}, {"err", leased.error()}});
        readFailing = !leased;
        // Another server delivers this target meanwhile; what was read here
        // is read again from the table once the lease comes back.
        flush();
        window.clear();
        leaseUntil = 0;
        if (!w.wait(kLeasePoll)) break;
        continue;
      }
      leaseUntil = now + kLease.count();
    }
    if (window.empty()) {
      if (!readHead()) {
        if (!w.wait(kLeasePoll)) break;
        continue;
      }
      if (window.empty()) {
        if (!done.empty()) {
          // Idle: what was sent leaves the table within kRemoveInterval.
          if (!w.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kRemoveInterval -
                                                                           (Clock::now() - lastRemoval))) ||
              !w.pause(kGather))
            break;
          if (Clock::now() - lastRemoval >= kRemoveInterval) flush();
          continue;
        }
        // New rows come one record at a time: gathering them for a moment
        // reads them in one window instead of one read each.
        if (!w.wait(kIdlePoll) || !w.pause(kGather)) break;
        continue;
      }
    }
    OutboxDelivery& d = window.front();
    // A mail is made from an event, so a mail row with a record alone is dropped like one whose
    // subject is gone.
    if (d.subjectGone() || (target.kind == Target::Kind::Mail && !d.event)) {
      log_.warn("Zustellung verworfen: ihr Ereignis oder Datensatz ist nicht mehr gespeichert",
                {{"ziel", target.label}, {"id", subjectID(d)}});
      drop(d);
      continue;
    }
    // One that waited behind others for its whole time goes without a try.
    if (now - d.createdMs >= timing_.retryHours * kMsPerHour) {
      log_.error("Zustellung nach Ablauf der Wiederholungsfrist verworfen",
                 {{"art", kind}, {"ziel", target.label}, {"id", subjectID(d)}, {"versuche", d.attempts}});
      drop(d);
      continue;
    }
    if (d.nextMs > now) {
      // Sent rows leave the table now rather than after the wait, which may be long.
      flush();
      // At most a quarter of the lease: at least half was left at the top of the pass, so the loop
      // is back in time to renew it. A wake ends the wait early and changes nothing, as nextMs
      // still holds.
      if (!w.wait(std::chrono::milliseconds(std::min<std::int64_t>(d.nextMs - now, kLease.count() / 4)))) break;
      continue;
    }
    const std::string imei = d.event ? d.event->imei : d.record->IMEI;
    const auto named = names.find(imei);
    const std::string_view name = named == names.end() ? std::string_view() : std::string_view(named->second);
    const RecordFields* at = d.record ? &static_cast<const RecordFields&>(d.record->record) : nullptr;
    SendResult sent;
    if (auto* hook = std::get_if<WebhookSender>(&w.sender)) {
      const std::string body = d.event ? eventJSON(*d.event, name, at)
                                       : recordJSON(d.record->recordID, imei, name, d.record->record,
                                                    d.record->record.IO);
      sent = hook->send(body);
    } else if (auto* mail = std::get_if<MailSender>(&w.sender)) {
      // messageID comes from the stored id, so a retry carries the same one, while the date is
      // that of the try.
      const MailContent content{.from = mail->settings().from,
                                .to = mail->settings().to,
                                .publicURL = mail->settings().publicURL,
                                .messageID = "rovelog." + subjectID(d) + "@" + mailDomain(mail->settings().from),
                                .dateMs = unixMillisNow()};
      sent = mail->send(mailMessage(content, *d.event, name, at));
    }
    if (sent.delivered) {
      w.delivered.fetch_add(1, std::memory_order_relaxed);
      if (failing) log_.info("Benachrichtigungsziel wieder erreichbar", {{"art", kind}, {"ziel", target.label}});
      failing = false;
      finish(d);
      continue;
    }
    w.failed.fetch_add(1, std::memory_order_relaxed);
    if (!failing)
      log_.warn("Benachrichtigungsziel nicht erreichbar, Zustellungen warten",
                {{"art", kind}, {"ziel", target.label}, {"err", sent.error}});
    failing = true;
    // Read again because the send may have taken long, and both the age and the next try are
    // reckoned from here.
    const std::int64_t after = unixMillisNow();
    // With retryHours 24 the limit is 86,400,000 ms; a row that passed it during the send is
    // dropped, not rescheduled.
    if (after - d.createdMs >= timing_.retryHours * kMsPerHour) {
      log_.error("Zustellung nach Ablauf der Wiederholungsfrist verworfen",
                 {{"art", kind}, {"ziel", target.label}, {"id", subjectID(d)}, {"versuche", d.attempts + 1},
                  {"err", sent.error}});
      drop(d);
      continue;
    }
    d.attempts += 1;
    // Written to the window entry and below to the table: this thread goes by the entry, a later
    // reader of the row by the table. The first failure makes attempts 1 and so waits
    // timing_.first, or max if that is smaller.
    d.nextMs = after + timing_.after(d.attempts).count();
    flush();
    if (auto noted = store_->RetryDelivery(d.id, d.attempts, d.nextMs); !noted)
      log_.error("Zustellversuch konnte nicht vermerkt werden", {{"ziel", target.label}, {"err", noted.error()}});
  }
  // On the way out, so that rows already sent are not read again after the next start.
  flush();
}

void Notifier::writeMetrics(base::MetricsText& out) const {
  using Type = base::MetricsText::Type;
  auto waiting = store_->OutboxTargets();
  const std::int64_t now = unixMillisNow();
  const auto find = [&](const std::string& key) -> const OutboxTarget* {
    // Without a reading each target counts as having nothing waiting, so both gauges show 0.
    if (!waiting) return nullptr;
    for (const OutboxTarget& t : *waiting)
      if (t.target == key) return &t;
    return nullptr;
  };
  out.family("notify_queued", Type::Gauge, "Wartende Zustellungen je Ziel (in der Datenbank)");
  for (const auto& w : workers_) {
    const OutboxTarget* t = find(w->target.key);
    out.sample({{"kind", w->target.kindName()}, {"target", w->target.label}},
               static_cast<std::uint64_t>(t ? t->waiting : 0));
  }
  out.family("notify_oldest_waiting_seconds", Type::Gauge, "Alter der ältesten wartenden Zustellung je Ziel");
  for (const auto& w : workers_) {
    const OutboxTarget* t = find(w->target.key);
    // The age is held at 0 where the row's creation time is ahead of this clock; 1500 ms shows as
    // 1.5.
    out.sample({{"kind", w->target.kindName()}, {"target", w->target.label}},
               t ? static_cast<double>(std::max<std::int64_t>(0, now - t->oldestCreatedMs)) / 1000.0 : 0.0);
  }
  const auto counter = [&](std::string_view name, std::string_view help, auto member) {
    out.family(name, Type::Counter, help);
    for (const auto& w : workers_)
      out.sample({{"kind", w->target.kindName()}, {"target", w->target.label}},
                 (w.get()->*member).load(std::memory_order_relaxed));
  };
  counter("notify_delivered_total", "Zugestellte Benachrichtigungen je Ziel seit dem Start", &Worker::delivered);
  counter("notify_failed_total", "Fehlgeschlagene Zustellversuche je Ziel seit dem Start", &Worker::failed);
  counter("notify_dropped_total", "Verworfene Zustellungen je Ziel seit dem Start", &Worker::dropped);
}

}  // namespace rovelog::notify
