#include "web/live_route.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "live/live_feed.hpp"
#include "store/store.hpp"
#include "web/web_url.hpp"

namespace rovelog {

namespace {

constexpr unsigned kStatusOK = 200;
constexpr unsigned kStatusBadRequest = 400;
constexpr unsigned kStatusNotFound = 404;
constexpr unsigned kStatusServiceUnavailable = 503;

constexpr std::string_view kBadIMEI = "ungültige IMEI: nur Ziffern erlaubt";
constexpr std::string_view kBadLastEventID = "ungültige Last-Event-ID: eine Datensatz-Nummer erwartet";
constexpr std::string_view kTooManyViewers = "Zu viele Live-Verbindungen, bitte in einigen Sekunden erneut versuchen";
constexpr std::string_view kFeedClosed = "Live-Anzeige wird beendet";

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string openingText() { return ": rovelog live\nretry: " + std::to_string(kLiveRetryMs) + "\n\n"; }

std::string reloadEventText(std::int64_t latestID) {
  return "id: " + std::to_string(latestID) + "\nevent: reload\ndata: {}\n\n";
}

// The id of one event as the feed writes it ("id: ID\n..."); 0 where there is none.
std::int64_t eventID(std::string_view event) {
  constexpr std::string_view kPrefix = "id: ";
  if (!event.starts_with(kPrefix)) return 0;
  const std::string_view digits = event.substr(kPrefix.size(), event.find('\n') - kPrefix.size());
  return parseDecimal(digits).value_or(0);
}

// Removes from `text`, beginning at `from`, the events whose id is at most `floor`.
void dropEventsUpTo(std::string& text, std::size_t from, std::int64_t floor) {
  std::size_t kept = from;
  for (std::size_t at = from; at < text.size();) {
    const std::size_t end = std::min(text.find("\n\n", at), text.size() - 2) + 2;
    if (eventID(std::string_view(text).substr(at, end - at)) > floor) {
      if (kept != at) std::copy(text.begin() + static_cast<std::ptrdiff_t>(at),
                                text.begin() + static_cast<std::ptrdiff_t>(end),
                                text.begin() + static_cast<std::ptrdiff_t>(kept));
      kept += end - at;
    }
    at = end;
  }
  text.resize(kept);
}

// One viewer's stream: first what was read for it from the database, then
// the feed's events.
class LiveStream final : public EventStream {
 public:
  LiveStream(LiveViewers::Slot slot, std::shared_ptr<LiveViewers> viewers,
             std::shared_ptr<live::Subscription> subscription, std::string first, std::int64_t floor)
      : slot_(std::move(slot)),
        viewers_(std::move(viewers)),
        subscription_(std::move(subscription)),
        first_(std::move(first)),
        floor_(floor) {}

  Pull pull(std::string& out, std::size_t maxBytes) override {
    if (sent_ < first_.size()) {
      const std::size_t n = std::min(maxBytes, first_.size() - sent_);
      out.append(first_, sent_, n);
      sent_ += n;
      if (sent_ == first_.size()) {
        first_ = std::string();  // the replay's memory goes as soon as it is sent
        sent_ = 0;
      }
      return Pull::Data;
    }
    for (;;) {
      const std::size_t before = out.size();
      switch (subscription_->pull(out, maxBytes)) {
        case live::Subscription::Pull::Data:
          // After a reload the viewer has every record up to its id.
          if (floor_ > 0) dropEventsUpTo(out, before, floor_);
          if (out.size() > before) return Pull::Data;
          continue;
        case live::Subscription::Pull::Empty:
          return Pull::Empty;
        case live::Subscription::Pull::Overrun:
        case live::Subscription::Pull::Closed:
          return Pull::End;
      }
    }
  }

  void notify(std::function<void()> wake) override {
    if (sent_ < first_.size()) {
      if (wake) wake();
      return;
    }
    subscription_->notify(std::move(wake));
  }

  void onCut(std::function<void()> cut) override { subscription_->onOverrun(std::move(cut)); }

  void stalled() override { viewers_->countStalled(); }

 private:
  LiveViewers::Slot slot_;
  std::shared_ptr<LiveViewers> viewers_;
  std::shared_ptr<live::Subscription> subscription_;
  std::string first_;
  std::size_t sent_ = 0;
  std::int64_t floor_ = 0;
};

// The records after `afterID` as events, or the reload event when there are
// more than the replay takes; the ids sent are skipped by the subscription.
// Returns false with `res` holding the error when the database fails.
bool replay(HTTPResponse& res, std::string& text, std::int64_t& floor, std::int64_t afterID, std::string_view imei,
            live::Subscription& subscription, Store& store, base::Logger& log) {
  auto rows = store.RecordsAfter(afterID, imei, kLiveReplayRecords + 1);
  if (!rows) {
    httpError(res, log, "Datensätze nicht lesbar", rows.error());
    return false;
  }
  if (static_cast<std::int64_t>(rows->size()) > kLiveReplayRecords) {
    auto latest = store.LatestRecordID();
    if (!latest) {
      httpError(res, log, "Datensätze nicht lesbar", latest.error());
      return false;
    }
    text += reloadEventText(*latest);
    floor = *latest;
    return true;
  }
  auto names = store.DeviceNames();
  if (!names) {
    httpError(res, log, "Gerätenamen konnten nicht gelesen werden", names.error());
    return false;
  }
  std::unordered_set<std::int64_t> sent;
  sent.reserve(rows->size());
  for (const ScannedRecord& row : *rows) {
    const auto name = names->find(row.IMEI);
    text += live::recordEventText(live::snapshotOf(row.recordID, row.IMEI, row.record),
                                  name == names->end() ? std::string_view{} : std::string_view(name->second));
    sent.insert(row.recordID);
  }
  subscription.skip(std::move(sent));
  return true;
}

}  // namespace

void handleLive(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                const WebSettings& settings) {
  if (!settings.live) {
    plainTextError(res, kStatusNotFound, "404 page not found");
    return;
  }
  const QueryValues values(req.query);
  const std::string imei = values.get("imei");
  if (values.has("imei") && (!allDigits(imei) || imei.size() > kLiveMaxIMEIDigits)) {
    plainTextError(res, kStatusBadRequest, kBadIMEI);
    return;
  }
  std::string lastEventID = req.header("Last-Event-ID");
  if (lastEventID.empty()) lastEventID = values.get("lastEventId");
  std::optional<std::int64_t> afterID;
  if (!lastEventID.empty()) {
    if (allDigits(lastEventID)) afterID = parseDecimal(lastEventID);
    if (!afterID) {
      plainTextError(res, kStatusBadRequest, kBadLastEventID);
      return;
    }
  }

  auto slot = settings.liveViewers->take();
  if (!slot) {
    plainTextError(res, kStatusServiceUnavailable, kTooManyViewers);
    res.set("Retry-After", std::to_string(kLiveRefusedRetryAfterSeconds));
    return;
  }
  // Subscribed before the database is read: a record stored in between is
  // in both, and the subscription passes over the ones the replay sends.
  auto subscription = settings.live->subscribe(imei);
  if (!subscription) {
    plainTextError(res, kStatusServiceUnavailable, kFeedClosed);
    return;
  }
  std::string first = openingText();
  std::int64_t floor = 0;
  if (afterID && !replay(res, first, floor, *afterID, imei, *subscription, store, log)) return;

  res.status = kStatusOK;
  res.set("Content-Type", "text/event-stream");
  res.set("Cache-Control", "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // A proxy that buffers answers (nginx) would hold the events back.
  res.set("X-Accel-Buffering", "no");
  res.events = std::make_shared<LiveStream>(std::move(*slot), settings.liveViewers, std::move(subscription),
                                            std::move(first), floor);
}

}  // namespace rovelog
