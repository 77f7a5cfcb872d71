#pragma once

// The viewer's downloads: "/export.csv", "/export.gpx" and "/export.geojson"
// with the parameters of the map's data route (imei, from, to; geojson also
// points=1 for every record as a Point), streamed as the records are read.

#include <optional>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "base/logger.hpp"
#include "store/store.hpp"
#include "web/export.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// The format a download path names; nullopt for any other path.
std::optional<ExportFormat> exportRouteFormat(std::string_view path);

// The download's address for a device (empty: every device) and range as the
// map reads it (empty ends: the route's defaults); parameters form-encoded,
// only those that are set.
std::string exportURL(ExportFormat format, std::string_view imei, std::string_view from = {},
                      std::string_view to = {});

// The three download links of a page as a template list: each with Label
// ("CSV", "GPX", "GeoJSON") and URL.
kainjow::mustache::data exportLinks(std::string_view imei, std::string_view from = {}, std::string_view to = {});

// GET/HEAD of a download: without `imei` every device. 400 for a range that
// does not read, 404 for an unknown device or a range without records, 500
// when the store fails; else 200 with the file name in Content-Disposition
// and the body streamed.
void handleExport(HTTPResponse& res, const HTTPRequest& req, ExportFormat format, Store& store, base::Logger& log);

}  // namespace rovelog
