#pragma once

// The live feed: records go in on the storage thread once their transaction
// has committed, and every subscribed viewer takes them out at its own pace.
//
// The feed keeps one shared history of the newest events, each already
// written as Server-Sent Events text; a subscription is only a position in
// it. Publishing never waits for a viewer: a subscription that falls more
// than `viewerBacklogBytes` behind the newest event is overrun, and its
// viewer is to be disconnected (its browser reconnects and catches up from
// the database by Last-Event-ID).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.hpp"
#include "live/live_event.hpp"

namespace rovelog::live {

// The text of one record's event: "id: ID\nevent: record\ndata: JSON\n\n".
std::string recordEventText(const RecordSnapshot& record, std::string_view name);

// An event longer than this (a topic's first level is no IMEI and runs to
// kilobytes) is not published: it is no vehicle, and it would take a
// viewer's whole backlog.
inline constexpr std::size_t kMaxEventBytes = 4096;
// How long the names of the devices are used before they are read again.
inline constexpr std::chrono::seconds kNamesRefresh{10};

struct FeedBounds {
  // How far a viewer may fall behind, in event bytes, before it is overrun.
  std::size_t viewerBacklogBytes = 64 * 1024;
  // How much of the newest events the feed keeps (at least viewerBacklogBytes).
  std::size_t historyBytes = 256 * 1024;
};

// Reads the device names, for the events' `name`.
using NamesReader = std::function<base::Result<std::map<std::string, std::string>>()>;

class Feed;

// One viewer's place in the feed. Any thread may use it; one at a time.
class Subscription {
 public:
  enum class Pull {
    Data,     // `out` got events
    Empty,    // nothing new yet
    Overrun,  // the viewer fell too far behind: end its stream
    Closed,   // the feed is closed: end the stream
  };

  virtual ~Subscription() = default;

  // Appends the events published since the last pull that match the
  // subscription (its device, if it has one; none of the skipped ids), up to
  // about `maxBytes` (at least one whole event), to `out`.
  virtual Pull pull(std::string& out, std::size_t maxBytes) = 0;

  // Calls `wake` once, from whatever thread publishes or closes, as soon as
  // pull may have something new; at once when it already has. Each call
  // replaces the one before.
  virtual void notify(std::function<void()> wake) = 0;

  // Calls `kick` once, from the publishing thread, when the subscription
  // has fallen too far behind: the viewer's connection is to be closed then,
  // also while a write to it is still pending.
  virtual void onOverrun(std::function<void()> kick) = 0;

  // Records already sent from the database: their events are passed over.
  virtual void skip(std::unordered_set<std::int64_t> recordIDs) = 0;
};

class Feed {
 public:
  explicit Feed(NamesReader names = {}, FeedBounds bounds = {});
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Called after the record's transaction has committed. Takes the feed's
  // lock only to append the event and wake the waiting subscriptions.
  void publish(const RecordSnapshot& record);
  // Publishes a text written elsewhere (whole Server-Sent Events, each
  // ending in a blank line) for the viewers of `imei`, as records are: in
  // their order, with the same backlog. It belongs to no record, so no skip
  // passes it over; it should carry no "id:" line, as a viewer's
  // Last-Event-ID names the last record it has. False when it is longer than
  // kMaxEventBytes or the feed is closed (nothing published).
  bool publishText(std::string_view imei, std::string text);
  // The device's name as records get it (read again after kNamesRefresh);
  // empty without one.
  std::string deviceName(std::string_view imei);

  // A subscription that starts after the newest event published so far;
  // `imei` empty takes every device.
  std::shared_ptr<Subscription> subscribe(std::string imei = {});

  // Ends every subscription (they pull Closed) and refuses new ones.
  void close();

  std::size_t subscribers() const;
  // Counts for the metrics.
  std::uint64_t eventsPublished() const;
  std::uint64_t viewersOverrun() const;
  std::uint64_t eventsTooLong() const;

  // What the feed and its subscriptions share.
  struct State;

 private:
  bool append(std::int64_t recordID, std::string imei, std::string text);
  std::shared_ptr<State> state_;
};

}  // namespace rovelog::live
