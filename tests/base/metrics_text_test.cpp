// The exposition text as a scraper reads it, and the latency histogram's
// buckets. That promtool accepts a whole scrape is checked end to end
// (tests/e2e/test_metrics.py).
#include "base/metrics_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using Type = base::MetricsText::Type;

TEST(MetricsText, FamiliesWithLabelsAndEscapes) {
  base::MetricsText out("app_");
  out.family("requests_total", Type::Counter, "Anfragen \\ je Pfad\nzweite Zeile");
  out.sample({{"path", "/"}, {"code", "200"}}, std::uint64_t{7});
  out.sample({{"path", "a\"b\\c\nd"}}, std::uint64_t{0});
  out.family("temperature_celsius", Type::Gauge, "Temperatur");
  out.sample({}, 21.5);
  out.sample({}, 1797518900.9436626);
  EXPECT_EQ(out.text(),
            "# HELP app_requests_total Anfragen \\\\ je Pfad\\nzweite Zeile\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{path=\"/\",code=\"200\"} 7\n"
            "app_requests_total{path=\"a\\\"b\\\\c\\nd\"} 0\n"
            "# HELP app_temperature_celsius Temperatur\n"
            "# TYPE app_temperature_celsius gauge\n"
            "app_temperature_celsius 21.5\n"
            "app_temperature_celsius 1797518900.9436626\n");
}

TEST(LatencyHistogram, EachDurationLandsInTheFirstBucketThatHoldsIt) {
  base::LatencyHistogram histogram;
  // A duration equal to a bound belongs to that bucket ("le": less or equal).
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(500us), std::chrono::nanoseconds(501us),
                 std::chrono::nanoseconds(1s), std::chrono::nanoseconds(5s), std::chrono::nanoseconds(6s)})
    histogram.record(d);
  base::MetricsText out("");
  out.family("call_seconds", Type::Histogram, "h");
  histogram.writeTo(out, {{"op", "x"}});
  const std::string& text = out.text();
  struct Bucket {
    std::string le;
    int cumulative;
  };
  const Bucket buckets[] = {{"0.0005", 2}, {"0.001", 3}, {"0.0025", 3}, {"0.25", 3}, {"0.5", 3},
                            {"1", 4},      {"2.5", 4},   {"5", 5},      {"+Inf", 6}};
  for (const Bucket& b : buckets) {
    const std::string line = "call_seconds_bucket{op=\"x\",le=\"" + b.le + "\"} " + std::to_string(b.cumulative) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_NE(text.find("call_seconds_count{op=\"x\"} 6\n"), std::string::npos) << text;
  EXPECT_NE(text.find("call_seconds_sum{op=\"x\"} 12.001001\n"), std::string::npos) << text;
  // Every bound once, then +Inf, _sum and _count.
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2 + base::LatencyHistogram::kBoundsSeconds.size() + 1 + 2);
}

}  // namespace
