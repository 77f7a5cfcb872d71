#include "tracker/position_fix.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace rovelog {
namespace {

TEST(PositionState, BothZeroIsNoFix) {
  struct Case {
    std::optional<double> lat, lon;
    PositionState state;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0.0, 0.0, PositionState::NoFix},
      {-0.0, 0.0, PositionState::NoFix},
      {0.0, -0.0, PositionState::NoFix},
      {0.0, 13.405, PositionState::Fix},  // on the equator
      {51.4779, 0.0, PositionState::Fix},  // on the prime meridian
      {1e-7, 0.0, PositionState::Fix},
      {52.52, 13.405, PositionState::Fix},
      {nan, 0.0, PositionState::Fix},  // shown as it is, not taken for "no fix"
      {std::nullopt, 0.0, PositionState::Unknown},
      {0.0, std::nullopt, PositionState::Unknown},
      {std::nullopt, std::nullopt, PositionState::Unknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(positionState(c.lat, c.lon), c.state) << c.lat.value_or(-999) << "," << c.lon.value_or(-999);
}

}  // namespace
}  // namespace rovelog
