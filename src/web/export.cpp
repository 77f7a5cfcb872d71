#include "web/export.hpp"

#include <charconv>
#include <cmath>

#include "base/number_text.hpp"
#include "tracker/avl_ids.hpp"
#include "web/export_writers.hpp"

namespace rovelog {

namespace exporting {

bool Output::flush() {
  if (text_.empty()) return true;
  const bool taken = sink_(text_);
  text_.clear();
  return taken;
}

base::Error Output::refused() {
  return base::Error("Ausgabe abgebrochen", std::string(kExportErrorDomain), kOutputRefusedCode);
}

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, ec == std::errc{} ? end : text);
}

std::string ioKeyLabel(std::string_view key) {
  std::string label(key);
  if (const AVLID* id = findAVLID(key)) {
    label += ' ';
    label += id->displayName();
  }
  return label;
}

base::Status scanRouteByDevice(ReadSession& session, const RecordScan& range,
                               const std::function<void(const ScannedRecord&)>& add,
                               const std::function<bool(const std::string& imei)>& finish) {
  std::optional<std::string> imei;  // the device being read
  bool refused = false;
  const RecordScan scan(range.imei, range.fromMs, range.toMs, RecordScan::IO::OneKey, "239");
  auto read = session.scanRecords(scan, [&](const ScannedRecord& row) {
    if (imei != row.IMEI) {
      if (imei && !finish(*imei)) {
        refused = true;
        return false;
      }
      imei = row.IMEI;
    }
    add(row);
    return true;
  });
  if (!read) return read;
  if (!refused && imei) refused = !finish(*imei);
  if (refused) return base::fail(Output::refused());
  return {};
}

}  // namespace exporting

std::optional<ExportFormat> exportFormatNamed(std::string_view name, bool points) {
  if (name == "csv" && !points) return ExportFormat::CSV;
  if (name == "gpx" && !points) return ExportFormat::GPX;
  if (name == "geojson") return points ? ExportFormat::GeoJSONPoints : ExportFormat::GeoJSON;
  return std::nullopt;
}

std::string_view exportExtension(ExportFormat format) {
  switch (format) {
    case ExportFormat::CSV: return "csv";
    case ExportFormat::GPX: return "gpx";
    case ExportFormat::GeoJSON:
    case ExportFormat::GeoJSONPoints: return "geojson";
  }
  return "";
}

std::string_view exportMediaType(ExportFormat format) {
  switch (format) {
    case ExportFormat::CSV: return "text/csv; charset=utf-8; header=present";
    case ExportFormat::GPX: return "application/gpx+xml";
    case ExportFormat::GeoJSON:
    case ExportFormat::GeoJSONPoints: return "application/geo+json";
  }
  return "";
}

base::Status checkExport(ReadSession& session, const RecordScan& range) {
  if (!range.imei.empty()) {
    auto known = session.knowsDevice(range.imei);
    if (!known) return base::fail(std::move(known.error()));
    if (!*known)
      return base::fail(base::Error("Gerät " + range.imei + " unbekannt (keine Datensätze gespeichert)",
                                    std::string(kExportErrorDomain), kUnknownDeviceCode));
  }
  auto any = session.hasRecords(range);
  if (!any) return base::fail(std::move(any.error()));
  if (!*any)
    return base::fail(
        base::Error("keine Datensätze im Zeitraum", std::string(kExportErrorDomain), kEmptyRangeCode));
  return {};
}

base::Status writeExport(ReadSession& session, const RecordScan& range, ExportFormat format, const ExportSink& sink) {
  exporting::Output out(sink);
  base::Status written;
  switch (format) {
    case ExportFormat::CSV: written = exporting::writeCSV(session, range, out); break;
    case ExportFormat::GPX: written = exporting::writeGPX(session, range, out); break;
    case ExportFormat::GeoJSON: written = exporting::writeRouteGeoJSON(session, range, out); break;
    case ExportFormat::GeoJSONPoints: written = exporting::writePointsGeoJSON(session, range, out); break;
  }
  if (!written) return written;
  if (!out.flush()) return base::fail(exporting::Output::refused());
  return {};
}

std::string exportFileName(std::string_view imei, std::int64_t toMs, ExportFormat format) {
  std::string name = "rovelog-";
  std::string device;
  for (const char c : imei) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                       c == '_';
    device += plain ? c : '_';
  }
  name += device.empty() ? "alle" : device;
  // The day of the last instant in the range: "to 2026-12-17" names that day.
  const std::int64_t lastMs = toMs - 1;
  if (const auto local = base::localDateTimeText(base::floorDiv(lastMs, 1000))) name += "-" + local->substr(0, 10);
  name += '.';
  name += exportExtension(format);
  return name;
}

}  // namespace rovelog
