#pragma once

// The service's numbers and health on the web viewer's port: /metrics for
// Prometheus and /healthz for a load balancer or a supervisor. The viewer
// knows neither the broker nor the ingestion; whoever runs them fills in the
// probes.

#include <functional>
#include <string>

#include "web/web_routes.hpp"

namespace rovelog {

struct Probes {
  // The metrics in the Prometheus text exposition format.
  std::function<std::string()> metrics;
  // Empty while the service works, else why not (German, one line).
  std::function<std::string()> healthProblem;
};

// GET /metrics: 200 with the metrics.
void handleMetrics(HTTPResponse& res, const Probes& probes);

// GET /healthz: 200 "ok", or 503 with the reason.
void handleHealth(HTTPResponse& res, const Probes& probes);

}  // namespace rovelog
