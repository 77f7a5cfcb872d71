#include "web/export_route.hpp"

#include <memory>
#include <utility>

#include "trips/time_range.hpp"
#include "web/map_data.hpp"
#include "web/web_url.hpp"

namespace rovelog {

std::optional<ExportFormat> exportRouteFormat(std::string_view path) {
  if (path == "/export.csv") return ExportFormat::CSV;
  if (path == "/export.gpx") return ExportFormat::GPX;
  if (path == "/export.geojson") return ExportFormat::GeoJSON;
  return std::nullopt;
}

std::string exportURL(ExportFormat format, std::string_view imei, std::string_view from, std::string_view to) {
  const std::string path = "/export." + std::string(exportExtension(format));
  const std::string_view points = format == ExportFormat::GeoJSONPoints ? "1" : "";
  return queryURL(path, {{"imei", imei}, {"from", from}, {"to", to}, {"points", points}});
}

kainjow::mustache::data exportLinks(std::string_view imei, std::string_view from, std::string_view to) {
  kainjow::mustache::data links(kainjow::mustache::data::type::list);
  for (const auto& [label, format] : {std::pair{"CSV", ExportFormat::CSV}, std::pair{"GPX", ExportFormat::GPX},
                                      std::pair{"GeoJSON", ExportFormat::GeoJSON}}) {
    kainjow::mustache::data link;
    link.set("Label", std::string(label));
    link.set("URL", exportURL(format, imei, from, to));
    links.push_back(link);
  }
  return links;
}

void handleExport(HTTPResponse& res, const HTTPRequest& req, ExportFormat format, Store& store, base::Logger& log) {
  const QueryValues values(req.query);
  if (format == ExportFormat::GeoJSON && values.get("points") == "1") format = ExportFormat::GeoJSONPoints;
  const auto range = requestRange(res, values, nowMillis());
  if (!range) return;
  const RecordScan scan(values.get("imei"), range->fromMs, range->toMs);
  auto session = store.OpenReadSession();
  if (!session) {
    httpError(res, log, "Datensätze nicht lesbar", session.error());
    return;
  }
  if (auto checked = checkExport(*session, scan); !checked) {
    if (checked.error().domain == kExportErrorDomain) {
      plainTextError(res, 404, checked.error().message);
    } else {
      httpError(res, log, "Datensätze nicht lesbar", checked.error());
    }
    return;
  }
  res.status = 200;
  res.set("Content-Type", exportMediaType(format));
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Disposition", "attachment; filename=\"" + exportFileName(scan.imei, scan.toMs, format) + "\"");
  // The session goes along: the body comes from the snapshot that was checked.
  auto reader = std::make_shared<ReadSession>(std::move(*session));
  res.stream = [reader, scan, format, &log](const BodySink& sink) -> base::Status {
    auto written = writeExport(*reader, scan, format, sink);
    if (!written && !written.error().is(kExportErrorDomain, kOutputRefusedCode))
      log.error("Export abgebrochen", {{"err", written.error()}});
    return written;
  };
}

}  // namespace rovelog
