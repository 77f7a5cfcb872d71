// /metrics and /healthz in the route table, with probes standing in for the
// running service (the real ones are exercised against a live `serve` in
// tests/e2e/test_metrics.py).
#include "web/probe_routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "store/store_fixture.hpp"

namespace rovelog {
namespace {

TEST(ProbeRoutes, AnswersOfTheRouteTable) {
  testing::TempDir dir;
  auto store = testing::openOrFail(dir.file("web.db"));
  std::vector<std::string> lines;
  base::Logger log{[&](std::string_view line) { lines.emplace_back(line); }};
  std::string problem;
  WebSettings withProbes;
  withProbes.probes = std::make_shared<Probes>(Probes{
      .metrics = [] { return std::string("# TYPE x_total counter\nx_total 1\n"); },
      .healthProblem = [&] { return problem; },
  });

  struct Case {
    std::string method, target;
    bool withProbes;
    std::string problem;
    unsigned status;
    std::string contentType, body;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::string metrics = "text/plain; version=0.0.4; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", "/metrics", true, "", 200, metrics, "# TYPE x_total counter\nx_total 1\n"},
      {"HEAD", "/metrics", true, "", 200, metrics, "# TYPE x_total counter\nx_total 1\n"},
      {"GET", "/metrics?x=1", true, "", 200, metrics, "# TYPE x_total counter\nx_total 1\n"},
      {"GET", "/healthz", true, "", 200, plain, "ok\n"},
      {"GET", "/healthz", true, "Datenbank antwortet nicht: Datenbank ist belegt", 503, plain,
       "Datenbank antwortet nicht: Datenbank ist belegt\n"},
      {"HEAD", "/healthz", true, "MQTT-Listener nicht offen: tls", 503, plain, "MQTT-Listener nicht offen: tls\n"},
      {"POST", "/metrics", true, "", 405, plain, "Method Not Allowed\n"},
      {"POST", "/healthz", true, "", 405, plain, "Method Not Allowed\n"},
      {"GET", "/metrics/x", true, "", 404, plain, "404 page not found\n"},
      {"GET", "/metrics", false, "", 404, plain, "404 page not found\n"},
      {"GET", "/healthz", false, "", 404, plain, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.withProbes ? " with probes" : " without"));
    problem = c.problem;
    HTTPResponse res;
    HTTPRequest req = parseTarget(c.method, c.target);
    routeRequest(res, req, *store, log, c.withProbes ? withProbes : WebSettings{});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.get("Content-Type"), c.contentType);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.get("Cache-Control"), c.status == 200 || c.status == 503 ? "no-store" : "");
  }
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace rovelog
