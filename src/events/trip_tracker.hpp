#pragma once

// The map's split of a route into trips (trips/route.hpp), one record at a
// time: where splitRoute sees a device's whole day, this sees each new
// position as it is stored and says when a trip is known to have begun and
// when one is known to have ended. Fed the same positions in device time
// order, it marks the same trips, with the same start and end times, as
// splitRoute finds: a trip starts at its first point, which after a stop is
// the stop's last record; it ends at the stop's first record, or at the last
// point before a gap of more than maxGapMs. A trip of a single point is none.

#include <array>
#include <cstdint>

#include "trips/route.hpp"

namespace rovelog::events {

struct TripMark {
  bool start = false;   // true: a trip began; false: one ended
  std::int64_t ts = 0;  // device time of the trip's first or last point
};

// At most two marks per point: a trip that is only known once it ends
// (it began and ended), or the end of one and the start of the next.
struct TripMarks {
  std::array<TripMark, 2> marks{};
  int count = 0;

  void add(bool start, std::int64_t ts) { marks[static_cast<std::size_t>(count++)] = TripMark{start, ts}; }
};

class TripTracker {
 public:
  TripTracker() = default;

  // The state as far as one point (the newest stored one) tells: driving,
  // a trip in progress; standing with the ignition off, a stop; standing
  // otherwise (a halt at a light), a trip in progress whose halt began
  // there. Not a position: nothing known.
  static TripTracker fromNewest(const RoutePoint& newest, bool ignitionOff);

  // Takes the next point in device time order. Points that are not drawable
  // are not part of any route and change nothing.
  TripMarks advance(const RoutePoint& point, const RouteRules& rules);

  // Whether a trip has begun (and been marked) and not ended yet.
  bool inTrip() const { return phase_ == Phase::Piece && tripStarted_; }

  bool operator==(const TripTracker&) const = default;

 private:
  enum class Phase : std::uint8_t {
    None,   // no position yet
    Piece,  // the points since the last stop or gap: a trip once two of them are sure to belong to it
    Stop,   // standing at least minStopMs
  };

  Phase phase_ = Phase::None;
  bool tripStarted_ = false;  // the piece's trip_start is out
  bool inRun_ = false;        // the piece ends in standing points, from runStartTs_
  // Points of the piece, and of them those before its standing run; both
  // count no further than two, all a trip needs.
  std::uint8_t pieceCount_ = 0;
  std::uint8_t beforeRun_ = 0;
  std::int64_t lastTs_ = 0;        // the newest point's time
  std::int64_t pieceFirstTs_ = 0;  // where the piece's trip begins
  std::int64_t runStartTs_ = 0;    // where its standing run began
};

}  // namespace rovelog::events
