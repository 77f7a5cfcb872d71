#include "trips/route_simplify.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace rovelog {

namespace {

constexpr double kEarthRadiusM = 6371008.8;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Plane {
  double x = 0, y = 0;
};

// Distance in metres from p to the segment a–b, on a plane that is true to
// scale near the route (equirectangular about its mean latitude).
double segmentDistance(Plane p, Plane a, Plane b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// The significance of each vertex of one line, without recursion (a line
// can have tens of thousands of vertices).
void weigh(const std::vector<Plane>& line, std::vector<double>& weight) {
  weight.assign(line.size(), kInf);
  if (line.size() < 3) return;
  struct Span {
    std::size_t first, last;
    double cap;
  };
  std::vector<Span> todo{{0, line.size() - 1, kInf}};
  while (!todo.empty()) {
    const Span s = todo.back();
    todo.pop_back();
    if (s.last - s.first < 2) continue;
    std::size_t farthest = s.first + 1;
    double distance = -1;
    for (std::size_t i = s.first + 1; i < s.last; ++i) {
      const double d = segmentDistance(line[i], line[s.first], line[s.last]);
      if (d > distance) {
        distance = d;
        farthest = i;
      }
    }
    const double w = std::min(distance, s.cap);
    weight[farthest] = w;
    todo.push_back({s.first, farthest, w});
    todo.push_back({farthest, s.last, w});
  }
}

}  // namespace

SimplifiedLines simplifyLines(std::span<const RoutePoint> points, std::span<const std::vector<std::size_t>> lines,
                              std::size_t maxVertices) {
  SimplifiedLines out;
  std::size_t total = 0;
  for (const auto& line : lines) total += line.size();
  if (total <= maxVertices) {
    out.lines.assign(lines.begin(), lines.end());
    return out;
  }

  double latSum = 0;
  for (const auto& line : lines)
    for (std::size_t i : line) latSum += points[i].lat;
  const double scaleX = std::cos(latSum / static_cast<double>(total) * std::numbers::pi / 180) * kEarthRadiusM *
                        std::numbers::pi / 180;
  const double scaleY = kEarthRadiusM * std::numbers::pi / 180;

  std::vector<std::vector<double>> weights(lines.size());
  std::vector<double> interior;  // the weights of every vertex that may be dropped
  std::vector<Plane> plane;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    plane.clear();
    for (std::size_t i : lines[l]) plane.push_back({points[i].lon * scaleX, points[i].lat * scaleY});
    weigh(plane, weights[l]);
    for (double w : weights[l])
      if (w != kInf) interior.push_back(w);
  }
  const std::size_t ends = total - interior.size();
  const std::size_t room = maxVertices > ends ? maxVertices - ends : 0;

  // Keep the `room` heaviest interior vertices: those above the threshold,
  // then as many of those equal to it as still fit.
  double threshold = kInf;
  if (room > 0) {
    std::nth_element(interior.begin(), interior.begin() + static_cast<std::ptrdiff_t>(room - 1), interior.end(),
                     std::greater<>());
    threshold = interior[room - 1];
  }
  std::size_t above = 0;
  for (double w : interior)
    if (w > threshold) ++above;
  std::size_t equalRoom = room - above;

  out.simplified = true;
  out.lines.resize(lines.size());
  for (std::size_t l = 0; l < lines.size(); ++l) {
    for (std::size_t k = 0; k < lines[l].size(); ++k) {
      const double w = weights[l][k];
      bool keep = w == kInf || w > threshold;
      if (!keep && w == threshold && equalRoom > 0) {
        keep = true;
        --equalRoom;
      }
      if (keep) {
        out.lines[l].push_back(lines[l][k]);
      } else {
        out.toleranceM = std::max(out.toleranceM, w);
      }
    }
  }
  return out;
}

}  // namespace rovelog
