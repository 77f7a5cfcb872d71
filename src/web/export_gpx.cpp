// GPX 1.1: a track per device, a segment per trip of the route (the map's
// split), each point with its time, elevation, and speed and angle in an
// extension of our own namespace.
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "base/utf8.hpp"
#include "trips/route.hpp"
#include "trips/time_range.hpp"
#include "web/export_writers.hpp"
#include "web/web_view.hpp"

namespace rovelog::exporting {

namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gpx version=\"1.1\" creator=\"rovelog\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
    "xmlns:rovelog=\"urn:rovelog:gpx:1\">\n";
constexpr std::string_view kTail = "</gpx>\n";

// Text for XML 1.0 content: markup characters as entities, controls XML does
// not allow and invalid UTF-8 as U+FFFD.
void appendXmlText(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const base::UTF8Char c = base::decodeUTF8(text, i);
    i += c.len;
    switch (c.cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      default: break;
    }
    const bool allowed = c.valid && (c.cp >= 0x20 || c.cp == '\t' || c.cp == '\n' || c.cp == '\r') &&
                         c.cp != 0xFFFE && c.cp != 0xFFFF;
    base::appendUTF8(out, allowed ? c.cp : base::kReplacementChar);
  }
}

constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// The values of a point that the route does not keep.
struct PointExtras {
  double alt = kAbsent;
  double angle = kAbsent;
};

void appendElement(std::string& out, std::string_view name, double value) {
  if (!std::isfinite(value)) return;
  out += '<';
  out += name;
  out += '>';
  appendNumber(out, value);
  out += "</";
  out += name;
  out += '>';
}

// One device's track; the points and extras are the device's records in
// scan order.
bool appendTrack(Output& out, std::string_view label, std::span<const RoutePoint> points,
                 std::span<const PointExtras> extras) {
  std::string& text = out.text();
  const Route route = splitRoute(points);
  text += "<trk><name>";
  appendXmlText(text, label);
  text += "</name>\n";
  for (const Trip& trip : route.trips) {
    text += "<trkseg>\n";
    for (const std::size_t i : trip.points) {
      const RoutePoint& p = points[i];
      text += "<trkpt lat=\"";
      appendNumber(text, p.lat);
      text += "\" lon=\"";
      appendNumber(text, p.lon);
      text += "\">";
      appendElement(text, "ele", extras[i].alt);
      text += "<time>";
      text += utcMillisText(p.ts);
      text += "</time>";
      if (std::isfinite(p.speed) || std::isfinite(extras[i].angle)) {
        text += "<extensions>";
        appendElement(text, "rovelog:speed", p.speed);
        appendElement(text, "rovelog:angle", extras[i].angle);
        text += "</extensions>";
      }
      text += "</trkpt>\n";
      if (!out.flushIfFull()) return false;
    }
    text += "</trkseg>\n";
  }
  text += "</trk>\n";
  return out.flushIfFull();
}

}  // namespace

base::Status writeGPX(ReadSession& session, const RecordScan& range, Output& out) {
  auto names = session.deviceNames();
  if (!names) return base::fail(std::move(names.error()));
  out.text() += kHead;
  // A device's route needs all its points at once; only one device's are kept.
  std::vector<RoutePoint> points;
  std::vector<PointExtras> extras;
  const auto add = [&](const ScannedRecord& row) {
    const RoutePoint point = routePoint(row.record);
    if (!point.drawable) return;
    points.push_back(point);
    extras.push_back({row.record.Alt.value_or(kAbsent), row.record.Angle.value_or(kAbsent)});
  };
  const auto finish = [&](const std::string& imei) {
    const bool taken = points.empty() || appendTrack(out, deviceLabel(imei, *names), points, extras);
    points.clear();
    extras.clear();
    return taken;
  };
  if (auto read = scanRouteByDevice(session, range, add, finish); !read) return read;
  out.text() += kTail;
  return {};
}

}  // namespace rovelog::exporting
