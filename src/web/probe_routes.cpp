#include "web/probe_routes.hpp"

namespace rovelog {

namespace {

constexpr unsigned kStatusOK = 200;
constexpr unsigned kStatusServiceUnavailable = 503;

// The version of the text format, as scrapers expect it in the content type.
constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

void handleMetrics(HTTPResponse& res, const Probes& probes) {
  res.status = kStatusOK;
  res.set("Content-Type", kMetricsContentType);
  res.set("Cache-Control", "no-store");
  res.body = probes.metrics();
}

void handleHealth(HTTPResponse& res, const Probes& probes) {
  const std::string problem = probes.healthProblem();
  plainTextError(res, problem.empty() ? kStatusOK : kStatusServiceUnavailable, problem.empty() ? "ok" : problem);
  res.set("Cache-Control", "no-store");
}

}  // namespace rovelog
