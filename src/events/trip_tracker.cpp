#include "events/trip_tracker.hpp"

#include <algorithm>

namespace rovelog::events {

TripTracker TripTracker::fromNewest(const RoutePoint& newest, bool ignitionOff) {
  TripTracker t;
  if (!newest.drawable) return t;
  t.lastTs_ = newest.ts;
  if (newest.standing && ignitionOff) {
    t.phase_ = Phase::Stop;
    return t;
  }
  t.phase_ = Phase::Piece;
  t.tripStarted_ = true;
  t.pieceCount_ = 2;
  t.beforeRun_ = 2;
  t.pieceFirstTs_ = newest.ts;
  t.inRun_ = newest.standing;
  t.runStartTs_ = newest.ts;
  return t;
}

TripMarks TripTracker::advance(const RoutePoint& p, const RouteRules& rules) {
  TripMarks marks;
  if (!p.drawable) return marks;

  bool freshPiece = phase_ == Phase::None;
  if (!freshPiece && elapsedMs(lastTs_, p.ts) > rules.maxGapMs) {
    // The gap ends the piece: up to its last point, it is a trip if it has two.
    if (phase_ == Phase::Piece) {
      if (!tripStarted_ && pieceCount_ >= 2) marks.add(true, pieceFirstTs_);
      if (tripStarted_ || pieceCount_ >= 2) marks.add(false, lastTs_);
    }
    freshPiece = true;
  }
  if (freshPiece) {
    phase_ = Phase::Piece;
    tripStarted_ = false;
    inRun_ = false;
    pieceCount_ = 0;
    beforeRun_ = 0;
    pieceFirstTs_ = p.ts;
  } else if (phase_ == Phase::Stop) {
    if (p.standing) {
      lastTs_ = p.ts;
      return marks;
    }
    // Moving off: the trip starts at the stop's last record.
    phase_ = Phase::Piece;
    tripStarted_ = true;
    inRun_ = false;
    pieceCount_ = 2;
    beforeRun_ = 2;
    pieceFirstTs_ = lastTs_;
    marks.add(true, pieceFirstTs_);
    lastTs_ = p.ts;
    return marks;
  }

  pieceCount_ = static_cast<std::uint8_t>(std::min(2, pieceCount_ + 1));
  if (p.standing) {
    if (!inRun_) {
      inRun_ = true;
      runStartTs_ = p.ts;
    }
    if (elapsedMs(runStartTs_, p.ts) >= rules.minStopMs) {
      // A stop: the trip before it runs up to the stop's first record, if
      // any point came before that.
      if (beforeRun_ >= 1) {
        if (!tripStarted_) marks.add(true, pieceFirstTs_);
        marks.add(false, runStartTs_);
      }
      phase_ = Phase::Stop;
      lastTs_ = p.ts;
      return marks;
    }
    // Whatever follows, the points before the run and the run's first one
    // stay in the trip.
    if (!tripStarted_ && beforeRun_ + 1 >= 2) {
      tripStarted_ = true;
      marks.add(true, pieceFirstTs_);
    }
  } else {
    inRun_ = false;
    beforeRun_ = pieceCount_;
    if (!tripStarted_ && beforeRun_ >= 2) {
      tripStarted_ = true;
      marks.add(true, pieceFirstTs_);
    }
  }
  lastTs_ = p.ts;
  return marks;
}

}  // namespace rovelog::events
