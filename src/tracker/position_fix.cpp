#include "tracker/position_fix.hpp"

namespace rovelog {

PositionState positionState(std::optional<double> lat, std::optional<double> lon) {
  if (!lat || !lon) return PositionState::Unknown;
  if (*lat == 0.0 && *lon == 0.0) return PositionState::NoFix;  // -0.0 included
  return PositionState::Fix;
}

}  // namespace rovelog
