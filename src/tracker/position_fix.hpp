#pragma once

#include <optional>

namespace rovelog {

// What a record says about where the tracker was.
enum class PositionState {
  Unknown,  // latitude or longitude missing
  NoFix,    // both exactly 0: what the tracker sends while it has no satellite fix
  Fix,      // a real position
};

// The one rule for all that show or use positions. A single coordinate of 0
// is a real place (the equator, the prime meridian); only both together mean
// "no fix".
PositionState positionState(std::optional<double> lat, std::optional<double> lon);

}  // namespace rovelog
