#include "web/web_routes.hpp"

#include <cstdint>
#include <optional>

#include "events/geofence.hpp"
#include "store/store.hpp"
#include "web/chart_data.hpp"
#include "web/chart_page.hpp"
#include "web/commands_page.hpp"
#include "web/events_page.hpp"
#include "web/export_route.hpp"
#include "web/fleet_data.hpp"
#include "web/fleet_page.hpp"
#include "web/live_route.hpp"
#include "web/login_routes.hpp"
#include "web/map_data.hpp"
#include "web/map_events.hpp"
#include "web/map_page.hpp"
#include "web/probe_routes.hpp"
#include "web/reports_page.hpp"
#include "web/message_list_page.hpp"
#include "web/web_url.hpp"

namespace rovelog {

namespace {

constexpr unsigned kStatusOK = 200;
constexpr unsigned kStatusMovedPermanently = 301;
constexpr unsigned kStatusBadRequest = 400;
constexpr unsigned kStatusNotFound = 404;
constexpr unsigned kStatusMethodNotAllowed = 405;
constexpr unsigned kStatusInternalServerError = 500;

constexpr std::string_view kRawPrefix = "/raw/";
constexpr std::string_view kRecordPrefix = "/karte/record/";
constexpr std::string_view kMapAssetPrefix = "/karte/";
constexpr std::string_view kFleetAssetPrefix = "/flotte/";
constexpr std::string_view kChartAssetPrefix = "/verlauf/";
constexpr std::string_view kReportsAssetPrefix = "/berichte/";

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The one segment after "/raw/", when the path has exactly that shape.
std::optional<std::string_view> rawSegment(std::string_view path) {
  if (!path.starts_with(kRawPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kRawPrefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

// GET/HEAD /zonen.geojson: the zone file in force as it was read; an empty
// collection without one.
void handleZones(HTTPResponse& res, const WebSettings& settings) {
  const std::shared_ptr<const events::Zones> zones = settings.zones ? settings.zones() : nullptr;
  res.status = kStatusOK;
  res.set("Content-Type", "application/geo+json");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Cache-Control", "no-store");
  if (zones && !zones->empty())
    res.body = zones->source();
  else
    res.body = R"({"type":"FeatureCollection","features":[]})";
}

}  // namespace

void HTTPResponse::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string HTTPRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return {};
}

std::string HTTPResponse::get(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return {};
}

HTTPRequest parseTarget(std::string method, std::string_view target) {
  HTTPRequest req;
  req.method = std::move(method);
  if (!target.starts_with('/')) {
    // Absolute form: skip scheme and authority.
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto pathStart = target.find_first_of("/?", scheme + 3);
      target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
    }
  }
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string_view::npos) req.query = target.substr(q + 1);
  return req;
}

void plainTextError(HTTPResponse& res, unsigned status, std::string_view message) {
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body += '\n';
}

void httpError(HTTPResponse& res, base::Logger& log, std::string_view message, const base::Error& err) {
  log.error(message, {{"err", err}});
  plainTextError(res, kStatusInternalServerError, message);
}

void handleRaw(HTTPResponse& res, const HTTPRequest& req, Store& store) {
  const auto id = parseDecimal(req.id);
  if (!id) {
    plainTextError(res, kStatusBadRequest, "ungueltige ID");
    return;
  }
  auto payload = store.MessagePayload(*id);
  if (!payload || !*payload) {
    plainTextError(res, kStatusNotFound, "Nachricht nicht gefunden");
    return;
  }
  res.status = kStatusOK;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(**payload);
}

void routeRequest(HTTPResponse& res, HTTPRequest& req, Store& store, base::Logger& log,
                  const WebSettings& settings) {
  if (req.path == "/login") {
    handleLogin(res, req, settings, log);
    return;
  }
  if (req.path == "/logout") {
    handleLogout(res, req, settings, log);
    return;
  }
  if (req.path == kCommandsPath && req.method == "POST") {
    if (admitRequest(res, req, settings, log)) handleCommandPost(res, req, store, log, settings);
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.set("Allow", "GET, HEAD");
    plainTextError(res, kStatusMethodNotAllowed, "Method Not Allowed");
    return;
  }
  if (req.path.empty()) req.path = "/";
  const std::string clean = cleanPath(req.path);
  if (clean != req.path) {
    std::string location = clean;
    if (!req.query.empty()) location += "?" + req.query;
    res.status = kStatusMovedPermanently;
    res.set("Location", location);
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "Moved Permanently\n";
    return;
  }
  if (!percentDecode(req.path, false)) {
    plainTextError(res, kStatusBadRequest, "400 Bad Request");
    return;
  }
  const bool open = settings.probes && req.path == "/healthz";
  if (!open && !admitRequest(res, req, settings, log)) return;
  if (const auto segment = rawSegment(req.path)) {
    req.id = *percentDecode(*segment, false);
    handleRaw(res, req, store);
    return;
  }
  if (req.path == "/") {
    handleIndex(res, req, store, log, settings.live != nullptr);
    return;
  }
  if (req.path == "/liste.js") {
    serveListScript(res);
    return;
  }
  if (req.path == "/karte") {
    handleMapPage(res, req, store, log, settings);
    return;
  }
  if (req.path == "/karte.geojson") {
    handleMapData(res, req, store, log);
    return;
  }
  if (req.path == "/verlauf") {
    handleChartPage(res, req, store, log, settings);
    return;
  }
  if (req.path == "/verlauf.json") {
    handleChartData(res, req, store, log);
    return;
  }
  if (req.path == "/flotte") {
    handleFleetPage(res, req, log, settings);
    return;
  }
  if (req.path == "/karte/ereignisse.json") {
    handleMapEvents(res, req, store, log);
    return;
  }
  if (req.path == "/zonen.geojson") {
    handleZones(res, settings);
    return;
  }
  if (req.path == "/ereignisse") {
    handleEventsPage(res, req, store, log);
    return;
  }
  if (req.path == "/berichte") {
    handleReportsPage(res, req, store, log, settings);
    return;
  }
  if (const auto kind = reportDownloadKind(req.path)) {
    handleReportDownload(res, req, *kind, store, log, settings);
    return;
  }
  if (req.path == kCommandsPath) {
    handleCommandsPage(res, req, store, log, settings);
    return;
  }
  if (req.path == "/flotte.json") {
    handleFleetData(res, store, log, settings);
    return;
  }
  if (req.path == "/live") {
    handleLive(res, req, store, log, settings);
    return;
  }
  if (const auto format = exportRouteFormat(req.path)) {
    handleExport(res, req, *format, store, log);
    return;
  }
  if (req.path.starts_with(kRecordPrefix)) {
    const std::string_view id = std::string_view(req.path).substr(kRecordPrefix.size());
    if (id.find('/') == std::string_view::npos) {
      handleRecordDetails(res, *percentDecode(id, false), store, log);
      return;
    }
  }
  if (req.path.starts_with(kMapAssetPrefix) &&
      serveMapAsset(res, std::string_view(req.path).substr(kMapAssetPrefix.size())))
    return;
  if (req.path.starts_with(kChartAssetPrefix) &&
      serveChartAsset(res, std::string_view(req.path).substr(kChartAssetPrefix.size())))
    return;
  if (req.path.starts_with(kFleetAssetPrefix) &&
      serveFleetAsset(res, std::string_view(req.path).substr(kFleetAssetPrefix.size())))
    return;
  if (req.path.starts_with(kReportsAssetPrefix) &&
      serveReportsAsset(res, std::string_view(req.path).substr(kReportsAssetPrefix.size())))
    return;
  if (settings.probes && req.path == "/metrics") {
    handleMetrics(res, *settings.probes);
    return;
  }
  if (settings.probes && req.path == "/healthz") {
    handleHealth(res, *settings.probes);
    return;
  }
  plainTextError(res, kStatusNotFound, "404 page not found");
}

}  // namespace rovelog
