#include "events/geofence.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "trips/route.hpp"

namespace rovelog::events {

namespace {

// The grid has at most this many columns and rows; a zone whose box meets
// more than kMaxCellsPerZone cells is tested on every look-up by its box.
constexpr std::uint32_t kMaxGridSide = 512;
constexpr std::size_t kMaxCellsPerZone = 64;
// The mean earth radius that haversineKm uses, for the circles' boxes.
constexpr double kEarthRadiusM = 6'371'008.8;
constexpr double kDegPerRad = 180.0 / std::numbers::pi;
// Polygons of more edges than this get slabs, about kEdgesPerSlab edges
// each; a polygon whose edges would fill its slabs more than
// kMaxSlabEntriesPerEdge times over (long edges across many slabs) gets
// fewer slabs.
constexpr std::size_t kSlabbedEdges = 32;
constexpr std::size_t kEdgesPerSlab = 8;
constexpr std::size_t kMaxSlabEntriesPerEdge = 4;

// Whether (x, y) lies on the segment a-b, within kBorderToleranceDeg.
bool onSegment(double x, double y, double ax, double ay, double bx, double by) {
  constexpr double tol = kBorderToleranceDeg;
  if (x < std::min(ax, bx) - tol || x > std::max(ax, bx) + tol || y < std::min(ay, by) - tol ||
      y > std::max(ay, by) + tol)
    return false;
  const double dx = bx - ax;
  const double dy = by - ay;
  const double cross = dx * (y - ay) - dy * (x - ax);
  return cross * cross <= tol * tol * (dx * dx + dy * dy);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

}  // namespace

std::uint64_t Zones::keyOf(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a: the same in every run
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::int64_t Zones::findKey(std::uint64_t key) const {
  const auto it = byKey_.find(key);
  return it == byKey_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

Zones::Box Zones::circleBox(double lat, double lon, double radiusM) {
  // The arc the radius spans; a circle's extent in longitude is widest at
  // its centre's latitude, asin(sin r / cos lat) either side. The box only
  // has to hold the circle: its margins are generous beside the tolerance.
  const double arc = radiusM / kEarthRadiusM;
  const double dLat = arc * kDegPerRad;
  const double marginLat = 1e-6 * dLat + 1e-7;
  Box box{-180, std::max(-90.0, lat - dLat - marginLat), 180, std::min(90.0, lat + dLat + marginLat)};
  const double cosLat = std::cos(lat / kDegPerRad);
  // Around a pole, or across the 180th meridian, the circle takes every longitude.
  if (lat + dLat >= 90 || lat - dLat <= -90 || std::sin(arc) >= cosLat) return box;
  const double dLon = std::asin(std::sin(arc) / cosLat) * kDegPerRad;
  const double marginLon = 1e-6 * dLon + 1e-7 / cosLat;
  if (lon - dLon - marginLon < -180 || lon + dLon + marginLon > 180) return box;
  box.minLon = lon - dLon - marginLon;
  box.maxLon = lon + dLon + marginLon;
  return box;
}

bool Zones::inPolygon(const Polygon& polygon, double lon, double lat) const {
  // Even-odd over all rings: a ray from the position towards east crosses
  // the border an odd number of times from inside, holes included.
  bool inside = false;
  const auto edge = [&](std::uint32_t i) {
    const Vertex a = vertices_[i];
    const Vertex b = vertices_[i + 1];
    if (onSegment(lon, lat, a.lon, a.lat, b.lon, b.lat)) return true;
    if ((a.lat > lat) != (b.lat > lat)) {
      const double crossLon = a.lon + (lat - a.lat) * (b.lon - a.lon) / (b.lat - a.lat);
      if (lon < crossLon) inside = !inside;
    }
    return false;
  };
  if (polygon.slabs > 0) {
    const std::uint32_t slab = polygon.slabFirst + slabOf(polygon, lat);
    for (std::uint32_t k = slabStart_[slab]; k < slabStart_[slab + 1]; ++k)
      if (edge(slabEdges_[k])) return true;
    return inside;
  }
  for (std::uint32_t r = polygon.ringBegin; r < polygon.ringEnd; ++r)
    for (std::uint32_t i = rings_[r].begin; i + 1 < rings_[r].end; ++i)
      if (edge(i)) return true;
  return inside;
}

std::uint32_t Zones::slabOf(const Polygon& polygon, double lat) const {
  const double slab = std::floor((lat - polygon.box.minLat) / polygon.slabHeight);
  return static_cast<std::uint32_t>(std::clamp(slab, 0.0, static_cast<double>(polygon.slabs - 1)));
}

void Zones::buildSlabs(Polygon& polygon) {
  std::size_t edges = 0;
  for (std::uint32_t r = polygon.ringBegin; r < polygon.ringEnd; ++r) edges += rings_[r].end - rings_[r].begin - 1;
  const double height = polygon.box.maxLat - polygon.box.minLat;
  if (edges <= kSlabbedEdges || !(height > 0)) return;
  // The slabs an edge reaches into: its latitudes, widened by the border
  // tolerance, through the same rounding as a position's.
  const auto span = [this, &polygon](std::uint32_t i) {
    const double low = std::min(vertices_[i].lat, vertices_[i + 1].lat) - kBorderToleranceDeg;
    const double high = std::max(vertices_[i].lat, vertices_[i + 1].lat) + kBorderToleranceDeg;
    return std::pair{slabOf(polygon, low), slabOf(polygon, high)};
  };
  const auto forEdges = [this, &polygon](auto&& visit) {
    for (std::uint32_t r = polygon.ringBegin; r < polygon.ringEnd; ++r)
      for (std::uint32_t i = rings_[r].begin; i + 1 < rings_[r].end; ++i) visit(i);
  };
  for (std::size_t slabs = edges / kEdgesPerSlab; slabs >= 2; slabs /= 2) {
    polygon.slabs = static_cast<std::uint32_t>(slabs);
    polygon.slabHeight = height / static_cast<double>(slabs);
    std::size_t entries = 0;
    forEdges([&](std::uint32_t i) {
      const auto [first, last] = span(i);
      entries += last - first + 1;
    });
    if (entries > kMaxSlabEntriesPerEdge * edges) continue;
    // Count each slab's edges, then place them.
    polygon.slabFirst = static_cast<std::uint32_t>(slabStart_.size());
    std::vector<std::uint32_t> counts(slabs + 1, 0);
    forEdges([&](std::uint32_t i) {
      const auto [first, last] = span(i);
      for (std::uint32_t k = first; k <= last; ++k) ++counts[k + 1];
    });
    const auto base = static_cast<std::uint32_t>(slabEdges_.size());
    for (std::size_t k = 0; k < slabs; ++k) counts[k + 1] += counts[k];
    for (const std::uint32_t c : counts) slabStart_.push_back(base + c);
    slabEdges_.resize(base + counts.back());
    forEdges([&](std::uint32_t i) {
      const auto [first, last] = span(i);
      for (std::uint32_t k = first; k <= last; ++k) slabEdges_[base + counts[k]++] = i;
    });
    return;
  }
  polygon.slabs = 0;
}

bool Zones::contains(std::uint32_t index, double lat, double lon) const {
  const Zone& zone = zones_[index];
  if (!zone.box.contains(lon, lat)) return false;
  if (zone.shape == ZoneShape::Circle)
    return haversineKm(zone.centerLat, zone.centerLon, lat, lon) * 1000 <= zone.radiusM + kBorderToleranceM;
  for (std::uint32_t p = zone.polygonBegin; p < zone.polygonEnd; ++p)
    if (polygons_[p].box.contains(lon, lat) && inPolygon(polygons_[p], lon, lat)) return true;
  return false;
}

std::uint32_t Zones::cellX(double lon) const {
  const double cell = std::floor((lon - extent_.minLon) / cellW_);
  return static_cast<std::uint32_t>(std::clamp(cell, 0.0, static_cast<double>(columns_ - 1)));
}

std::uint32_t Zones::cellY(double lat) const {
  const double cell = std::floor((lat - extent_.minLat) / cellH_);
  return static_cast<std::uint32_t>(std::clamp(cell, 0.0, static_cast<double>(rows_ - 1)));
}

void Zones::buildIndex() {
  slabStart_.clear();
  slabEdges_.clear();
  for (Polygon& polygon : polygons_) buildSlabs(polygon);
  cellStart_.clear();
  cellZones_.clear();
  wide_.clear();
  columns_ = rows_ = 0;
  if (zones_.empty()) return;
  extent_ = zones_.front().box;
  std::vector<double> widths, heights;
  widths.reserve(zones_.size());
  heights.reserve(zones_.size());
  for (const Zone& z : zones_) {
    extent_.minLon = std::min(extent_.minLon, z.box.minLon);
    extent_.minLat = std::min(extent_.minLat, z.box.minLat);
    extent_.maxLon = std::max(extent_.maxLon, z.box.maxLon);
    extent_.maxLat = std::max(extent_.maxLat, z.box.maxLat);
    widths.push_back(z.box.maxLon - z.box.minLon);
    heights.push_back(z.box.maxLat - z.box.minLat);
  }
  // Cells about the size of a typical zone: most zones meet a few cells,
  // and a position meets the zones of one cell.
  const double extentW = extent_.maxLon - extent_.minLon;
  const double extentH = extent_.maxLat - extent_.minLat;
  cellW_ = std::max({median(std::move(widths)), extentW / kMaxGridSide, 1e-9});
  cellH_ = std::max({median(std::move(heights)), extentH / kMaxGridSide, 1e-9});
  columns_ = static_cast<std::uint32_t>(std::clamp(std::ceil(extentW / cellW_), 1.0, double{kMaxGridSide}));
  rows_ = static_cast<std::uint32_t>(std::clamp(std::ceil(extentH / cellH_), 1.0, double{kMaxGridSide}));

  // Two passes: count the zones of each cell, then place them.
  std::vector<std::uint32_t> counts(std::size_t{columns_} * rows_ + 1, 0);
  const auto forCells = [this](const Zone& z, auto&& visit) {
    const std::uint32_t x0 = cellX(z.box.minLon), x1 = cellX(z.box.maxLon);
    const std::uint32_t y0 = cellY(z.box.minLat), y1 = cellY(z.box.maxLat);
    for (std::uint32_t y = y0; y <= y1; ++y)
      for (std::uint32_t x = x0; x <= x1; ++x) visit(std::size_t{y} * columns_ + x);
  };
  const auto cellsOf = [this](const Zone& z) {
    return std::size_t{cellX(z.box.maxLon) - cellX(z.box.minLon) + 1} * (cellY(z.box.maxLat) - cellY(z.box.minLat) + 1);
  };
  for (std::uint32_t i = 0; i < zones_.size(); ++i) {
    if (cellsOf(zones_[i]) > kMaxCellsPerZone) {
      wide_.push_back(i);
      continue;
    }
    forCells(zones_[i], [&counts](std::size_t c) { ++counts[c + 1]; });
  }
  for (std::size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
  cellStart_ = counts;
  cellZones_.resize(counts.back());
  for (std::uint32_t i = 0; i < zones_.size(); ++i) {
    if (cellsOf(zones_[i]) > kMaxCellsPerZone) continue;
    forCells(zones_[i], [&](std::size_t c) { cellZones_[counts[c]++] = i; });
  }
}

void Zones::zonesAt(double lat, double lon, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (!std::isfinite(lat) || !std::isfinite(lon) || zones_.empty()) return;
  for (const std::uint32_t z : wide_)
    if (contains(z, lat, lon)) out.push_back(z);
  if (!extent_.contains(lon, lat)) return;
  const std::size_t cell = std::size_t{cellY(lat)} * columns_ + cellX(lon);
  const std::size_t before = out.size();
  for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k)
    if (contains(cellZones_[k], lat, lon)) out.push_back(cellZones_[k]);
  // Both lists are ascending and a zone is in only one of them, so sorting
  // the few found merges them.
  if (before > 0 && before < out.size()) std::sort(out.begin(), out.end());
}

std::vector<std::uint32_t> Zones::zonesAt(double lat, double lon) const {
  std::vector<std::uint32_t> out;
  zonesAt(lat, lon, out);
  return out;
}

}  // namespace rovelog::events
