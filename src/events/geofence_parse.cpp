// Reading a zone file: GeoJSON features into the Zones' flat arrays, with
// every refusal naming the feature and the line and column it is at.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/json.hpp"
#include "events/geofence.hpp"

namespace rovelog::events {

namespace json = base::json;

namespace {

// What is wrong, and the byte offset of the value it is wrong in.
struct Problem {
  // Counted from the start of the whole text, not of the feature; it becomes a line and column
  // only once the problem is reported.
  std::size_t offset = 0;
  std::string what;
};

// The void default is for steps that only succeed or fail and leave their result in zones_ or in
// the zone passed to them.
template <class T = void>
using Checked = std::expected<T, Problem>;

// Takes the place from `at`. Where a member is missing there is no value to point at, so callers
// pass the object that should hold it.
std::unexpected<Problem> problem(const json::Value& at, std::string what) {
  return std::unexpected<Problem>(Problem{at.offset(), std::move(what)});
}

// Line and column (both from 1; columns count characters, not bytes) of a
// byte offset.
std::string placeOf(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;  // UTF-8 continuation bytes add no column
    }
  }
  return fmt::format("Zeile {}, Spalte {}", line, column);
}

// The scanner's failure, "ungültiges JSON an Position <n>: <reason>", with
// the position as line and column.
base::Error syntaxError(std::string_view text, const base::Error& scan) {
  // Must match the scanner's wording byte for byte. With a different wording the error is still
  // reported, but unchanged, with its position not turned into a line and column.
  constexpr std::string_view kPrefix = "ungültiges JSON an Position ";
  std::string_view message = scan.message;
  if (message.starts_with(kPrefix)) {
    message.remove_prefix(kPrefix.size());
    std::size_t offset = 0;
    const auto [end, ec] = std::from_chars(message.data(), message.data() + message.size(), offset);
    // from_chars stops at the first character that is not a digit, so after a good number the rest
    // is ": " and the reason; substr(2) below drops that separator.
    const std::string_view rest(end, static_cast<std::size_t>(message.data() + message.size() - end));
    if (ec == std::errc() && rest.starts_with(": "))
      return base::Error::wrap(
          fmt::format("ungültiges JSON in {} (Byte {}): {}", placeOf(text, offset), offset, rest.substr(2)), scan);
  }
  return scan;
}

std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

}  // namespace

// Fills a Zones feature by feature. A friend of Zones.
class ZoneReader {
 public:
  explicit ZoneReader(std::string_view text) : text_(text) {}

  // Stops at the first problem; whatever was already put into zones_ is then discarded with the
  // reader. On success zones_ is moved out, so a reader serves for one call.
  base::Result<Zones> read() {
    if (text_.size() > kMaxZoneFileBytes)
      return base::fail(fmt::format("größer als {} MiB", kMaxZoneFileBytes / (1024 * 1024)));
    auto document = json::Document::parse(text_);
    if (!document) return base::fail(syntaxError(text_, document.error()));
    const json::Value root = document->root();
    if (auto top = readCollection(root); !top) return base::fail(located(top.error()));
    std::size_t index = 0;
    // readCollection has established that "features" exists and is an array, so the result of find
    // can be dereferenced unchecked. An empty array passes and gives no zones.
    for (const json::Value feature : root.find("features")->elements()) {
      // Tested before the feature is read, when index equals the number of zones taken so far:
      // 10,000 features are accepted, and the next one is refused at its own place.
      if (index == kMaxZones)
        return base::fail(located(Problem{feature.offset(), fmt::format("mehr als {} Zonen", kMaxZones)}));
      if (auto read = readFeature(feature, index); !read)
        return base::fail(
            fmt::format("features[{}] ({}): {}", index, placeOf(text_, read.error().offset), read.error().what));
      ++index;
    }
    // Has to wait for the last feature: the grid's extent and cell size derive from the boxes of
    // all zones, and the slabs store indices into the finished vertex array.
    zones_.buildIndex();
    return std::move(zones_);
  }

 private:
  base::Error located(const Problem& p) const { return base::Error(placeOf(text_, p.offset) + ": " + p.what); }

  // Member `key` of an object, of the kind a reader needs.
  static Checked<json::Value> member(const json::Value& object, std::string_view key, json::Kind kind,
                                     std::string_view kindText) {
    const auto v = object.find(key);
    // An explicit null is treated like an absent member and reported as missing at the enclosing
    // object, not as a value of the wrong kind.
    if (!v || v->isNull()) return problem(object, fmt::format("\"{}\" fehlt", key));
    if (v->kind() != kind)
      return problem(*v, fmt::format("\"{}\" muss {} sein, nicht {}", key, kindText, json::kindName(v->kind())));
    return *v;
  }

  static Checked<> expectType(const json::Value& object, std::string_view type) {
    auto v = member(object, "type", json::Kind::String, "eine Zeichenkette");
    if (!v) return std::unexpected(v.error());
    if (v->string() != type) return problem(*v, fmt::format("\"type\" muss {} sein, nicht {}", quoted(type), v->raw()));
    return {};
  }

  static Checked<> readCollection(const json::Value& root) {
    if (!root.isObject())
      return problem(root, fmt::format("GeoJSON-FeatureCollection erwartet, {} gefunden", json::kindName(root.kind())));
    if (auto type = expectType(root, "FeatureCollection"); !type) return type;
    if (auto features = member(root, "features", json::Kind::Array, "ein Array"); !features)
      return std::unexpected(features.error());
    return {};
  }

  // Validates one feature and appends its zone as the last step. Its polygons, rings and vertices
  // go into the shared arrays earlier, while the geometry is read, so a failure can leave entries
  // without a zone; that is harmless only because read() then gives up the whole result.
  Checked<> readFeature(const json::Value& feature, std::size_t index) {
    if (!feature.isObject())
      return problem(feature, fmt::format("Objekt erwartet, {} gefunden", json::kindName(feature.kind())));
    if (auto type = expectType(feature, "Feature"); !type) return type;
    const auto properties = feature.find("properties");
    // Only the presence of "name" is settled here; its kind, length and uniqueness are left to
    // readName. The problem points at the properties if they are an object, otherwise at the
    // feature.
    if (!properties || !properties->isObject() || !properties->find("name"))
      return problem(properties && properties->isObject() ? *properties : feature, "Eigenschaft \"name\" fehlt");
    auto name = readName(*properties->find("name"), index);
    if (!name) return std::unexpected(name.error());
    auto geometry = member(feature, "geometry", json::Kind::Object, "ein Objekt");
    if (!geometry) return std::unexpected(geometry.error());

    Zones::Zone zone;
    zone.name = std::move(*name);
    zone.key = Zones::keyOf(zone.name);
    // The polygons read between here and polygonEnd belong to this zone. A circle adds none, so
    // its range is empty.
    zone.polygonBegin = static_cast<std::uint32_t>(zones_.polygons_.size());
    // Reset per zone, not per polygon, so all parts of a MultiPolygon share one vertex limit.
    zoneVertices_ = 0;
    if (auto shaped = readGeometry(*geometry, *properties, zone); !shaped) return shaped;
    zone.polygonEnd = static_cast<std::uint32_t>(zones_.polygons_.size());

    const auto number = static_cast<std::uint32_t>(zones_.zones_.size());
    // readName has already refused equal names, so a clash here means two different names with the
    // same 64-bit hash. It must be refused too, since findKey could return only one of the two
    // zones. The stored number can be printed as a feature index because every accepted feature
    // adds exactly one zone.
    if (const auto [at, fresh] = zones_.byKey_.emplace(zone.key, number); !fresh)
      return problem(
          *properties->find("name"),
          fmt::format("Name {} ist nicht von dem in features[{}] zu unterscheiden", quoted(zone.name), at->second));
    zones_.zones_.push_back(std::move(zone));
    return {};
  }

  Checked<std::string> readName(const json::Value& v, std::size_t index) {
    if (!v.isString())
      return problem(v, fmt::format("\"name\" muss eine Zeichenkette sein, nicht {}", json::kindName(v.kind())));
    std::string name = v.string();
    if (name.empty()) return problem(v, "\"name\" ist leer");
    // The limit is in bytes, not characters: "ü" in UTF-8 counts as two.
    if (name.size() > kMaxZoneNameBytes)
      return problem(v, fmt::format("\"name\" ist länger als {} Bytes", kMaxZoneNameBytes));
    // emplace leaves an existing entry alone, so on a duplicate at->second is the feature that
    // used the name first. Names are compared byte for byte: "Depot" and "depot" are two zones.
    if (const auto [at, fresh] = names_.emplace(name, index); !fresh)
      return problem(v, fmt::format("Name {} gibt es schon in features[{}]", quoted(name), at->second));
    return name;
  }

  Checked<> readGeometry(const json::Value& geometry, const json::Value& properties, Zones::Zone& zone) {
    auto type = member(geometry, "type", json::Kind::String, "eine Zeichenkette");
    if (!type) return std::unexpected(type.error());
    const std::string kind = type->string();
    if (kind != "Polygon" && kind != "MultiPolygon" && kind != "Point")
      return problem(*type, fmt::format("Geometrie {} wird nicht unterstützt (Polygon, MultiPolygon oder Point mit "
                                        "\"radius\")",
                                        type->raw()));
    auto coordinates = member(geometry, "coordinates", json::Kind::Array, "ein Array");
    if (!coordinates) return std::unexpected(coordinates.error());
    if (kind == "Point") return readCircle(*coordinates, properties, zone);

    zone.shape = ZoneShape::Polygon;
    if (kind == "Polygon") {
      if (auto p = readPolygon(*coordinates); !p) return p;
    } else {
      // Without this check the box below would be read from polygons_[polygonBegin], an element
      // that does not exist when no polygon was added.
      if (coordinates->elements().empty()) return problem(*coordinates, "MultiPolygon ohne Polygon");
      for (const json::Value polygon : coordinates->elements())
        if (auto p = readPolygon(polygon); !p) return p;
    }
    // Starts from the first polygon's box, since a default Box would pull the union towards 0, 0.
    // Parts spanning longitudes 8 to 9 and 11 to 12 give 8 to 12; contains() rules out the gap by
    // testing each polygon's own box.
    zone.box = zones_.polygons_[zone.polygonBegin].box;
    for (std::size_t p = zone.polygonBegin; p < zones_.polygons_.size(); ++p) {
      const Zones::Box& b = zones_.polygons_[p].box;
      zone.box.minLon = std::min(zone.box.minLon, b.minLon);
      zone.box.minLat = std::min(zone.box.minLat, b.minLat);
      zone.box.maxLon = std::max(zone.box.maxLon, b.maxLon);
      zone.box.maxLat = std::max(zone.box.maxLat, b.maxLat);
    }
    return {};
  }

  Checked<> readCircle(const json::Value& coordinates, const json::Value& properties, Zones::Zone& zone) {
    auto centre = readPosition(coordinates);
    if (!centre) return std::unexpected(centre.error());
    const auto radius = properties.find("radius");
    if (!radius) return problem(properties, "Point ohne Eigenschaft \"radius\" (Radius in Metern)");
    const std::optional<double> metres = radius->number();
    // Written as !(x > 0) so that a NaN would be refused along with zero and negative values. The
    // upper bound itself is allowed.
    if (!radius->isNumber() || !metres || !(*metres > 0) || *metres > kMaxZoneRadiusM)
      return problem(*radius, fmt::format("\"radius\" muss eine Zahl größer als 0 und höchstens {:.0f} (Meter) sein",
                                          kMaxZoneRadiusM));
    zone.shape = ZoneShape::Circle;
    zone.centerLon = centre->lon;
    zone.centerLat = centre->lat;
    zone.radiusM = *metres;
    // circleBox takes latitude first, the reverse of the order in a GeoJSON position; swapping the
    // two would still compile.
    zone.box = Zones::circleBox(centre->lat, centre->lon, *metres);
    return {};
  }

  // An array of rings, the outer one first.
  Checked<> readPolygon(const json::Value& rings) {
    if (!rings.isArray())
      return problem(rings,
                     fmt::format("Polygon muss ein Array von Ringen sein, nicht {}", json::kindName(rings.kind())));
    if (rings.elements().empty()) return problem(rings, "Polygon ohne Ring");
    Zones::Polygon polygon;
    polygon.ringBegin = static_cast<std::uint32_t>(zones_.rings_.size());
    for (const json::Value ring : rings.elements())
      if (auto r = readRing(ring); !r) return r;
    polygon.ringEnd = static_cast<std::uint32_t>(zones_.rings_.size());
    // The outer ring bounds the polygon; holes lie inside it.
    const Zones::Ring outer = zones_.rings_[polygon.ringBegin];
    // Starts inside out, with the minima at the largest double and the maxima at the lowest, so
    // that the first vertex sets all four sides.
    Zones::Box box{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (std::uint32_t i = outer.begin; i < outer.end; ++i) {
      const Zones::Vertex v = zones_.vertices_[i];
      box.minLon = std::min(box.minLon, v.lon);
      box.minLat = std::min(box.minLat, v.lat);
      box.maxLon = std::max(box.maxLon, v.lon);
      box.maxLat = std::max(box.maxLat, v.lat);
    }
    // The box is tested before any edge, so it must be as tolerant as onSegment: a position 5e-10
    // degrees outside the northern edge counts as on the border and would otherwise be dropped
    // here. The zone's box is a union of these and needs no widening of its own. The margin also
    // keeps the height above zero for a flat ring.
    box.minLon -= kBorderToleranceDeg;
    box.minLat -= kBorderToleranceDeg;
    box.maxLon += kBorderToleranceDeg;
    box.maxLat += kBorderToleranceDeg;
    polygon.box = box;
    zones_.polygons_.push_back(polygon);
    return {};
  }

  // A closed ring of at least four positions (RFC 7946, 3.1.6).
  Checked<> readRing(const json::Value& ring) {
    if (!ring.isArray())
      return problem(ring,
                     fmt::format("Ring muss ein Array von Positionen sein, nicht {}", json::kindName(ring.kind())));
    // Kept as indices because vertices_ may reallocate while the ring grows. The file's vertex
    // limit keeps them far below the 32-bit range.
    const auto begin = static_cast<std::uint32_t>(zones_.vertices_.size());
    for (const json::Value position : ring.elements()) {
      // Equality is enough, as the counter grows by one and is tested before each append. Closing
      // positions count towards both limits, so a triangle uses four.
      if (zoneVertices_ == kMaxVerticesPerZone)
        return problem(position, fmt::format("mehr als {} Eckpunkte in einer Zone", kMaxVerticesPerZone));
      if (zones_.vertices_.size() == kMaxZoneVertices)
        return problem(position, fmt::format("mehr als {} Eckpunkte in der Datei", kMaxZoneVertices));
      auto vertex = readPosition(position);
      if (!vertex) return std::unexpected(vertex.error());
      zones_.vertices_.push_back(*vertex);
      ++zoneVertices_;
    }
    const auto end = static_cast<std::uint32_t>(zones_.vertices_.size());
    // The smallest ring is a triangle: three corners and the first one repeated. This also catches
    // an empty ring, for which the reads of the first and last vertex below would be out of range.
    if (end - begin < 4) return problem(ring, "Ring mit weniger als 4 Positionen");
    const Zones::Vertex first = zones_.vertices_[begin];
    const Zones::Vertex last = zones_.vertices_[end - 1];
    // Compared exactly, without the border tolerance. The polygon test walks from each vertex to
    // the next and adds no closing edge, so an open ring would leave a gap in the border and spoil
    // the even-odd count.
    if (first.lon != last.lon || first.lat != last.lat)
      return problem(ring, "Ring nicht geschlossen: erste und letzte Position verschieden");
    zones_.rings_.push_back(Zones::Ring{begin, end});
    return {};
  }

  // [longitude, latitude] (an altitude after them is allowed and ignored).
  static Checked<Zones::Vertex> readPosition(const json::Value& position) {
    if (!position.isArray())
      return problem(position, fmt::format("Position muss ein Array [Länge, Breite] sein, nicht {}",
                                           json::kindName(position.kind())));
    std::optional<double> values[2];
    std::size_t count = 0;
    for (const json::Value v : position.elements()) {
      if (!v.isNumber())
        return problem(v, fmt::format("Koordinate muss eine Zahl sein, nicht {}", json::kindName(v.kind())));
      // Elements after the second are dropped, yet the check above still applies to them: [8, 50,
      // 120] is accepted, [8, 50, null] is not.
      if (count < 2) values[count] = v.number();
      ++count;
    }
    if (count < 2) return problem(position, "Position braucht Länge und Breite");
    // The bounds themselves are allowed. Swapped coordinates are noticed only if the second value
    // leaves the latitude range: [50, 120] is refused, but [50, 8] passes as longitude 50,
    // latitude 8.
    if (!values[0] || std::abs(*values[0]) > 180) return problem(position, "Länge außerhalb von -180 bis 180");
    if (!values[1] || std::abs(*values[1]) > 90) return problem(position, "Breite außerhalb von -90 bis 90");
    return Zones::Vertex{*values[0], *values[1]};
  }

  // A view, not a copy: the text must stay alive until read() has returned, as both the parsing
  // and the places in messages use it.
  std::string_view text_;
  Zones zones_;
  std::unordered_map<std::string, std::size_t> names_;
  std::size_t zoneVertices_ = 0;
};

base::Result<Zones> Zones::parse(std::string_view geojson) {
  auto zones = ZoneReader(geojson).read();
  // Copied only on success, so the zones keep their own text and do not depend on the caller's
  // buffer; loadZoneFile relies on this, as its text is a local.
  if (zones) zones->source_.assign(geojson);
  return zones;
}

base::Result<Zones> loadZoneFile(const std::string& path) {
  auto text = base::readFile(path, kMaxZoneFileBytes);
  // A file over the limit gets the wording that read() uses for a text that is too long, so both
  // ways of exceeding it read alike. Other read errors keep their own message behind the path.
  if (!text && text.error().is("errno", EFBIG))
    return base::fail(base::Error::wrap(
        fmt::format("Zonendatei {}: größer als {} MiB", path, kMaxZoneFileBytes / (1024 * 1024)), text.error()));
  if (!text) return base::fail(base::Error::wrap("Zonendatei " + path + ": " + text.error().message, text.error()));
  auto zones = Zones::parse(*text);
  if (!zones) return base::fail(base::Error::wrap("Zonendatei " + path + ": " + zones.error().message, zones.error()));
  return zones;
}

}  // namespace rovelog::events
