#include "trips/route_simplify.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace rovelog {
namespace {

RoutePoint at(double lat, double lon) {
  RoutePoint p;
  p.lat = lat;
  p.lon = lon;
  p.drawable = true;
  return p;
}

std::vector<std::size_t> indices(std::size_t from, std::size_t to) {
  std::vector<std::size_t> out(to - from);
  std::iota(out.begin(), out.end(), from);
  return out;
}

std::size_t vertices(const SimplifiedLines& s) {
  std::size_t n = 0;
  for (const auto& line : s.lines) n += line.size();
  return n;
}

// Lines within the budget come back whole.
TEST(SimplifyLines, KeepsEverythingWithinTheBudget) {
  const std::vector<RoutePoint> points = {at(54, 25), at(54.001, 25.0001), at(54.002, 25), at(54.003, 25)};
  const std::vector<std::vector<std::size_t>> lines = {{0, 1, 2}, {2, 3}};
  const SimplifiedLines s = simplifyLines(points, lines, 5);
  EXPECT_FALSE(s.simplified);
  EXPECT_EQ(s.lines, lines);
  EXPECT_EQ(s.toleranceM, 0);
}

// An L-shaped drive north then east with GPS jitter of about a metre: down to
// a budget of 3 per line, the corner stays and the jitter goes; every line
// keeps its ends; the tolerance reports how far off the dropped ones lay.
TEST(SimplifyLines, KeepsTheShapeAndTheEndsWithinTheBudget) {
  std::vector<RoutePoint> points;
  for (int i = 0; i <= 100; ++i) points.push_back(at(54 + i * 0.0001, 25 + (i % 2) * 0.00001));  // north
  for (int i = 1; i <= 100; ++i) points.push_back(at(54.01 + (i % 2) * 0.00001, 25 + i * 0.0001));  // east
  const std::size_t corner = 100;
  // A second short line far away.
  points.push_back(at(55, 26));
  points.push_back(at(55.001, 26));
  const std::vector<std::vector<std::size_t>> lines = {indices(0, 201), {201, 202}};

  const SimplifiedLines s = simplifyLines(points, lines, 5);
  EXPECT_TRUE(s.simplified);
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0], (std::vector<std::size_t>{0, corner, 200}));
  EXPECT_EQ(s.lines[1], (std::vector<std::size_t>{201, 202}));
  EXPECT_GT(s.toleranceM, 0.3);
  EXPECT_LT(s.toleranceM, 2.0);

  // A larger budget is filled exactly, in the lines' own order.
  for (std::size_t budget : {10u, 50u, 150u}) {
    const SimplifiedLines more = simplifyLines(points, lines, budget);
    EXPECT_EQ(vertices(more), budget);
    EXPECT_TRUE(std::is_sorted(more.lines[0].begin(), more.lines[0].end()));
    EXPECT_EQ(more.lines[0].front(), 0u);
    EXPECT_EQ(more.lines[0].back(), 200u);
    EXPECT_NE(std::find(more.lines[0].begin(), more.lines[0].end(), corner), more.lines[0].end());
  }
}

// Equal weights (a straight line of evenly spaced points: all zero) are cut
// at the budget rather than all kept or all dropped; more ends than the budget
// keeps the ends.
TEST(SimplifyLines, TiesAndTooManyEnds) {
  std::vector<RoutePoint> points;
  for (int i = 0; i < 1000; ++i) points.push_back(at(54 + i * 0.0001, 25));
  const std::vector<std::vector<std::size_t>> straight = {indices(0, 1000)};
  EXPECT_EQ(vertices(simplifyLines(points, straight, 7)), 7u);

  const std::vector<std::vector<std::size_t>> many = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
  const SimplifiedLines s = simplifyLines(points, many, 4);
  EXPECT_EQ(s.lines, (std::vector<std::vector<std::size_t>>{{0, 2}, {3, 5}, {6, 8}}));
}

}  // namespace
}  // namespace rovelog
