#pragma once

// Fewer vertices for the lines of a route, so that a day of records at one a
// second draws in a browser: Douglas–Peucker, with the tolerance set by how
// many vertices may be drawn instead of guessed from the map's extent.

#include <cstddef>
#include <span>
#include <vector>

#include "trips/route.hpp"

namespace rovelog {

struct SimplifiedLines {
  // Per line: the indices into the points that are drawn, a subset of the
  // line's own in their order, always with its first and last.
  std::vector<std::vector<std::size_t>> lines;
  // The largest distance in metres by which a dropped vertex lies off the
  // drawn line; 0 where nothing was dropped.
  double toleranceM = 0;
  bool simplified = false;
};

// Keeps every vertex where the lines together have at most `maxVertices`;
// else the most significant ones by Douglas–Peucker (each vertex weighed by
// its distance from the line that leaves it out when it is chosen, never
// more than the vertex chosen before it), the first and last of each line
// always, so that at most `maxVertices` remain unless the lines' ends alone
// are more.
SimplifiedLines simplifyLines(std::span<const RoutePoint> points,
                              std::span<const std::vector<std::size_t>> lines, std::size_t maxVertices);

}  // namespace rovelog
