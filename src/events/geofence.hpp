#pragma once

// Zones (geofences) from a GeoJSON FeatureCollection (RFC 7946), and which of
// them contain a position.
//
// A zone is one feature with a `name` property (unique in the file):
//   - Polygon or MultiPolygon: the area inside the outer rings and outside
//     their holes (even-odd rule over the rings of each polygon);
//   - Point with a `radius` property in metres: a circle around it, measured
//     along the earth's surface (haversine).
// A position on a border counts as inside: on a polygon's edge or vertex
// (within kBorderToleranceDeg), or at the circle's radius (within
// kBorderToleranceM). Edges are straight lines in longitude and latitude, as
// map libraries draw them; a polygon that crosses the 180th meridian must be
// cut there, as RFC 7946 asks.
//
// The look-up first asks a uniform grid over the zones' bounding boxes for
// the zones near the position, then tests those exactly; a zone whose box
// covers too many cells of the grid (a large area among small ones) is
// tested by its box on every look-up instead of filling the grid. A polygon
// of many edges is tested by the edges of the position's slab of latitude.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace rovelog::events {

// Bounds of what a zone file may make the server hold.
inline constexpr std::size_t kMaxZoneFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxZones = 10'000;
inline constexpr std::size_t kMaxZoneVertices = 1'000'000;   // all rings of the file together
inline constexpr std::size_t kMaxVerticesPerZone = 100'000;  // all rings of one zone
inline constexpr std::size_t kMaxZoneNameBytes = 200;
inline constexpr double kMaxZoneRadiusM = 1'000'000;

// How close to a border a position counts as on it.
inline constexpr double kBorderToleranceDeg = 1e-9;  // about 0.1 mm
inline constexpr double kBorderToleranceM = 1e-4;

enum class ZoneShape : std::uint8_t { Polygon, Circle };

class Zones {
 public:
  // No zones.
  Zones() = default;

  // The zones of a GeoJSON text. A failure names its place: "ungültiges JSON
  // in Zeile 3, Spalte 14 (Byte 52): unerwartetes Zeichen", or for a feature
  // "features[4] (Zeile 40, Spalte 9): Eigenschaft \"name\" fehlt".
  static base::Result<Zones> parse(std::string_view geojson);

  std::size_t size() const { return zones_.size(); }
  bool empty() const { return zones_.empty(); }

  // Zones are numbered 0, 1, ... in the order of the file's features.
  const std::string& name(std::uint32_t zone) const { return zones_[zone].name; }
  ZoneShape shape(std::uint32_t zone) const { return zones_[zone].shape; }
  // A zone's identity that outlasts a reload of the file: its name's hash.
  std::uint64_t key(std::uint32_t zone) const { return zones_[zone].key; }
  // The zone with that key; -1 when there is none.
  std::int64_t findKey(std::uint64_t key) const;

  // The zones that contain the position, in ascending order. Nothing for a
  // position that is not finite.
  std::vector<std::uint32_t> zonesAt(double lat, double lon) const;
  // The same into `out` (cleared first), which keeps its capacity.
  void zonesAt(double lat, double lon, std::vector<std::uint32_t>& out) const;
  // Whether one zone contains the position (without the grid).
  bool contains(std::uint32_t zone, double lat, double lon) const;

  // All vertices of all rings (each ring's closing position included).
  std::size_t vertexCount() const { return vertices_.size(); }

  // The GeoJSON text the zones were parsed from, as it was (empty for no
  // zones): what a map draws them from.
  const std::string& source() const { return source_; }

 private:
  struct Vertex {
    double lon;
    double lat;
  };
  struct Box {
    double minLon = 0;
    double minLat = 0;
    double maxLon = 0;
    double maxLat = 0;
    bool contains(double lon, double lat) const {
      return lon >= minLon && lon <= maxLon && lat >= minLat && lat <= maxLat;
    }
  };
  struct Ring {
    std::uint32_t begin;  // into vertices_, the closing position included
    std::uint32_t end;
  };
  // A polygon of many edges is cut into slabs of latitude, each listing the
  // edges that reach into it: a position's test visits the edges of its
  // slab alone, as only those can cross the ray from it or hold it.
  struct Polygon {
    std::uint32_t ringBegin = 0;  // into rings_, the outer ring first
    std::uint32_t ringEnd = 0;
    Box box;
    std::uint32_t slabs = 0;      // 0: every edge is tested
    std::uint32_t slabFirst = 0;  // into slabStart_
    double slabHeight = 0;        // degrees of latitude, from box.minLat
  };
  struct Zone {
    std::string name;
    std::uint64_t key = 0;
    ZoneShape shape = ZoneShape::Polygon;
    Box box;                         // widened by the border tolerance
    std::uint32_t polygonBegin = 0;  // into polygons_
    std::uint32_t polygonEnd = 0;
    double centerLat = 0;  // a circle's centre and radius
    double centerLon = 0;
    double radiusM = 0;
  };

  friend class ZoneReader;  // geofence_parse.cpp fills the zones

  static std::uint64_t keyOf(std::string_view name);
  static Box circleBox(double lat, double lon, double radiusM);
  bool inPolygon(const Polygon& polygon, double lon, double lat) const;
  std::uint32_t slabOf(const Polygon& polygon, double lat) const;
  void buildSlabs(Polygon& polygon);
  void buildIndex();
  std::uint32_t cellX(double lon) const;
  std::uint32_t cellY(double lat) const;

  std::vector<Zone> zones_;
  std::vector<Polygon> polygons_;
  std::vector<Ring> rings_;
  std::vector<Vertex> vertices_;
  // The edges of slab k of a polygon: slabEdges_[slabStart_[slabFirst + k]
  // .. slabStart_[slabFirst + k + 1]), each as the index of its first vertex.
  std::vector<std::uint32_t> slabStart_;
  std::vector<std::uint32_t> slabEdges_;
  std::unordered_map<std::uint64_t, std::uint32_t> byKey_;

  // The grid: cells of cellW_ x cellH_ degrees from (minLon_, minLat_);
  // the zones whose box meets cell c are cellZones_[cellStart_[c] ..
  // cellStart_[c + 1]), in ascending order.
  Box extent_;
  double cellW_ = 1;
  double cellH_ = 1;
  std::uint32_t columns_ = 0;
  std::uint32_t rows_ = 0;
  std::vector<std::uint32_t> cellStart_;
  std::vector<std::uint32_t> cellZones_;
  std::vector<std::uint32_t> wide_;  // zones tested by their box alone, ascending
  std::string source_;
};

// Reads and parses the zone file at `path` (at most kMaxZoneFileBytes); every
// failure reads "Zonendatei <path>: <what and where>".
base::Result<Zones> loadZoneFile(const std::string& path);

}  // namespace rovelog::events
