/*
 * Writes each event's text once and lets every subscription copy it out of a shared history.
 * publish() and publishText() end in append(), which adds the event under the State mutex, trims
 * the history and collects the subscriptions' callbacks, then calls them with the mutex released.
 * A viewer pulls until Empty and then calls notify(), which fires at once if an event came in
 * between. Subscriptions share ownership of State, so one may outlive the Feed; it then pulls
 * Closed.
 */
#include "live/live_feed.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace rovelog::live {

std::string recordEventText(const RecordSnapshot& record, std::string_view name) {
  std::string out = "id: ";
  out += std::to_string(record.id);
  out += "\nevent: record\ndata: ";
  // stateOf looks at the record alone, so a record event never says "offline".
  appendRecordJSON(out, record, name, stateOf(record));
  out += "\n\n";
  return out;
}

namespace {

// One published event. Positions count the bytes of every event published
// so far, so a subscription's distance from the newest event is its backlog.
struct Event {
  // 0 for a text that belongs to no record.
  std::int64_t recordID = 0;
  std::string imei;
  std::string text;
  // Events of 300 and 200 bytes, the first two published, end at 300 and 500.
  std::uint64_t end = 0;  // position after the event
  std::uint64_t begin() const { return end - text.size(); }
};

class FeedSubscription;

}  // namespace

struct Feed::State {
  // The history is never smaller than the backlog, so a subscription that is not overrun still
  // finds every event after its cursor. A history of 16 KiB with a backlog of 64 KiB is raised to
  // 64 KiB.
  explicit State(NamesReader names, FeedBounds bounds)
      : readNames(std::move(names)),
        bounds{bounds.viewerBacklogBytes, std::max(bounds.historyBytes, bounds.viewerBacklogBytes)} {}

  const NamesReader readNames;
  const FeedBounds bounds;

  std::mutex mutex;
  std::deque<Event> events;  // the newest, at most bounds.historyBytes of text
  std::size_t historyBytes = 0;
  std::uint64_t head = 0;  // position after the newest event
  bool closed = false;
  // Not owned: each subscription takes its pointer out in its destructor, under the mutex.
  std::vector<FeedSubscription*> subscriptions;

  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> overrun{0};
  std::atomic<std::uint64_t> tooLong{0};

  // Only the publishing threads use the names.
  std::mutex namesMutex;
  std::map<std::string, std::string> names;
  std::chrono::steady_clock::time_point namesRead{};
  // A flag of its own, because steady_clock may start near zero and a default namesRead could then
  // look recent.
  bool namesEverRead = false;

  std::string nameOf(const std::string& imei);
};

namespace {

class FeedSubscription final : public Subscription {
 public:
  FeedSubscription(std::shared_ptr<Feed::State> state, std::string imei, std::uint64_t start)
      : state_(std::move(state)), imei_(std::move(imei)), cursor_(start) {}

  ~FeedSubscription() override {
    std::lock_guard lock(state_->mutex);
    auto& subs = state_->subscriptions;
    subs.erase(std::remove(subs.begin(), subs.end(), this), subs.end());
  }

  Pull pull(std::string& out, std::size_t maxBytes) override {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return Pull::Closed;
    if (overrunLocked()) return Pull::Overrun;
    const auto& events = state_->events;
    // The first event that begins at or after the cursor.
    auto it = std::upper_bound(events.begin(), events.end(), cursor_,
                               [](std::uint64_t position, const Event& e) { return position < e.end; });
    const std::size_t before = out.size();
    for (; it != events.end(); ++it) {
      // The first event goes out whatever its size, or one longer than maxBytes would block the
      // stream. With maxBytes 1000 and events of 600 and 500 bytes, the second waits for the next
      // pull.
      if (out.size() > before && out.size() - before + it->text.size() > maxBytes) break;
      // Moved before the filters, so passed-over events leave the backlog too. A pull that only
      // meets such events returns Empty.
      cursor_ = it->end;
      if (!imei_.empty() && it->imei != imei_) continue;
      // An id is dropped once met, so the set shrinks as the stream catches up.
      if (it->recordID != 0 && !skipped_.empty() && skipped_.erase(it->recordID) > 0) continue;
      out += it->text;
    }
    return out.size() > before ? Pull::Data : Pull::Empty;
  }

  void notify(std::function<void()> wake) override {
    {
      std::lock_guard lock(state_->mutex);
      // Checked under the lock that append() takes, so no event can slip in between the check and
      // the storing of wake.
      if (!state_->closed && cursor_ >= state_->head) {
        wake_ = std::move(wake);
        return;
      }
      wake_ = nullptr;
    }
    // Called without the lock, since wake may call pull(), which locks the same mutex.
    wake();
  }

  void onOverrun(std::function<void()> kick) override {
    std::lock_guard lock(state_->mutex);
    kick_ = std::move(kick);
  }

  // Replaces the whole set. It has to be in place before the pull that would hand those events
  // out.
  void skip(std::unordered_set<std::int64_t> recordIDs) override {
    std::lock_guard lock(state_->mutex);
    skipped_ = std::move(recordIDs);
  }

  // With the feed's lock held: whether it is too far behind, counted once.
  bool overrunLocked() {
    // The cursor only takes the starting head or the end of an event, so it never passes head and
    // the unsigned difference cannot wrap. Bytes of other devices' events count as well.
    if (state_->head - cursor_ <= state_->bounds.viewerBacklogBytes) return false;
    if (!counted_) {
      counted_ = true;
      state_->overrun.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }

  // With the feed's lock held, after an event was appended: hands over what
  // is to be called once the lock is released.
  void collectCalls(std::vector<std::function<void()>>& calls) {
    // Taken out as it is collected, so it fires once until notify() sets it again. It fires for
    // events of any device.
    if (wake_) calls.push_back(std::exchange(wake_, nullptr));
    if (kick_ && overrunLocked()) calls.push_back(std::exchange(kick_, nullptr));
  }

  void collectOnClose(std::vector<std::function<void()>>& calls) {
    if (wake_) calls.push_back(std::exchange(wake_, nullptr));
    kick_ = nullptr;
  }

  const std::string& imei() const { return imei_; }

 private:
  const std::shared_ptr<Feed::State> state_;
  const std::string imei_;
  // Everything below is guarded by the feed's lock.
  std::uint64_t cursor_;
  std::unordered_set<std::int64_t> skipped_;
  std::function<void()> wake_;
  std::function<void()> kick_;
  bool counted_ = false;
};

}  // namespace

// Runs before the feed's own mutex is taken, so a slow read holds up publishers but not pulling
// viewers.
std::string Feed::State::nameOf(const std::string& imei) {
  std::lock_guard lock(namesMutex);
  const auto now = std::chrono::steady_clock::now();
  if (readNames && (!namesEverRead || now - namesRead >= kNamesRefresh)) {
    // A failed read keeps the names read before; it is tried again after the
    // same pause, so a database in trouble is not asked at every record.
    if (auto read = readNames()) names = std::move(*read);
    namesRead = now;
    namesEverRead = true;
  }
  auto it = names.find(imei);
  return it == names.end() ? std::string() : it->second;
}

Feed::Feed(NamesReader names, FeedBounds bounds) : state_(std::make_shared<State>(std::move(names), bounds)) {}

Feed::~Feed() { close(); }

void Feed::publish(const RecordSnapshot& record) {
  std::string text = recordEventText(record, state_->nameOf(record.imei));
  if (text.size() > kMaxEventBytes) {
    state_->tooLong.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Only records are counted as published; texts from publishText() are not.
  if (append(record.id, record.imei, std::move(text))) state_->published.fetch_add(1, std::memory_order_relaxed);
}

bool Feed::publishText(std::string_view imei, std::string text) {
  if (text.size() > kMaxEventBytes) return false;
  return append(0, std::string(imei), std::move(text));
}

std::string Feed::deviceName(std::string_view imei) { return state_->nameOf(std::string(imei)); }

bool Feed::append(std::int64_t recordID, std::string imei, std::string text) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    State& s = *state_;
    s.head += text.size();
    s.historyBytes += text.size();
    s.events.push_back(Event{recordID, std::move(imei), std::move(text), s.head});
    // The newest event stays even if it alone exceeds the bound.
    while (s.historyBytes > s.bounds.historyBytes && s.events.size() > 1) {
      s.historyBytes -= s.events.front().text.size();
      s.events.pop_front();
    }
    for (FeedSubscription* sub : s.subscriptions) sub->collectCalls(calls);
  }
  // The lock is released by now, so a subscription may be gone before its function runs; the
  // functions must own what they use.
  for (auto& call : calls) call();
  return true;
}

std::shared_ptr<Subscription> Feed::subscribe(std::string imei) {
  std::lock_guard lock(state_->mutex);
  // Reading head and registering under one lock leaves no gap: the next event appended is the
  // first one this subscription sees.
  auto sub = std::make_shared<FeedSubscription>(state_, std::move(imei), state_->head);
  if (state_->closed) return sub;  // pulls Closed at once
  state_->subscriptions.push_back(sub.get());
  return sub;
}

void Feed::close() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    // Set in the same locked step that collects the wakes, so a woken viewer's pull finds the feed
    // closed.
    state_->closed = true;
    for (FeedSubscription* sub : state_->subscriptions) sub->collectOnClose(calls);
  }
  for (auto& call : calls) call();
}

std::size_t Feed::subscribers() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscriptions.size();
}

std::uint64_t Feed::eventsPublished() const { return state_->published.load(std::memory_order_relaxed); }
std::uint64_t Feed::viewersOverrun() const { return state_->overrun.load(std::memory_order_relaxed); }
std::uint64_t Feed::eventsTooLong() const { return state_->tooLong.load(std::memory_order_relaxed); }

}  // namespace rovelog::live
