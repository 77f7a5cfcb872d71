// Payload decoding speed: our full decode (records and IO maps built) against
// Boost.JSON's bare parse of the same bytes into its DOM, side by side in one
// run. Each benchmark runs in several rounds, the rounds of all of them in
// random interleaving; printed per payload are the medians of the CPU times and
// their ratio.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "median_reporter.hpp"
#include "tracker/codec.hpp"

namespace {

constexpr int kBatchRecords = 50;

// One record as an FMC003 sends it: position, motion and 16 IO values.
std::string recordObject(long long ts) {
  return R"({"ts":)" + std::to_string(ts) +
         R"(,"pr":0,"latlng":"54.687157,25.279652","alt":112,"ang":271,"sat":12,"sp":43,"evt":0,)"
         R"("239":1,"240":1,"80":1,"21":4,"200":0,"69":1,"181":9,"182":6,"66":12986,"24":43,)"
         R"("205":2711,"206":1305,"67":4081,"68":0,"16":123456,"241":24602})";
}

const std::string& singlePayload() {
  static const std::string payload = R"({"state":{"reported":)" + recordObject(1700000000000) + "}}";
  return payload;
}

const std::string& batchPayload() {
  static const std::string payload = [] {
    std::string p = "[";
    for (int i = 0; i < kBatchRecords; ++i) {
      if (i) p += ',';
      p += recordObject(1700000000000 + i * 1000LL);
    }
    return p + "]";
  }();
  return payload;
}

void decodeOurs(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    auto records = rovelog::parseCodecJSON(payload);
    if (!records) state.SkipWithError(records.error().message.c_str());
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void parseBoost(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    boost::system::error_code ec;
    auto value = boost::json::parse(payload, ec);
    if (ec) state.SkipWithError(ec.message().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// The scanner alone, to show what of the decode is scanning.
void scanOnly(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    auto document = base::json::Document::parse(payload);
    if (!document) state.SkipWithError(document.error().message.c_str());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_Single_ParseCodecJSON(benchmark::State& s) { decodeOurs(s, singlePayload()); }
void BM_Single_BoostJSONParse(benchmark::State& s) { parseBoost(s, singlePayload()); }
void BM_Single_ScanOnly(benchmark::State& s) { scanOnly(s, singlePayload()); }
void BM_Batch50_ParseCodecJSON(benchmark::State& s) { decodeOurs(s, batchPayload()); }
void BM_Batch50_BoostJSONParse(benchmark::State& s) { parseBoost(s, batchPayload()); }
void BM_Batch50_ScanOnly(benchmark::State& s) { scanOnly(s, batchPayload()); }

BENCHMARK(BM_Single_ParseCodecJSON);
BENCHMARK(BM_Single_BoostJSONParse);
BENCHMARK(BM_Single_ScanOnly);
BENCHMARK(BM_Batch50_ParseCodecJSON);
BENCHMARK(BM_Batch50_BoostJSONParse);
BENCHMARK(BM_Batch50_ScanOnly);

// The ratio of the medians over the repetitions, which ran interleaved.
void printRatio(const MedianReporter& reporter, const char* label, const std::string& ours,
                const std::string& boost) {
  const double oursMedian = reporter.medianNs(ours);
  const double boostMedian = reporter.medianNs(boost);
  if (oursMedian <= 0 || boostMedian <= 0) return;
  std::printf("%-8s median CPU ns: parseCodecJSON %9.0f  Boost.JSON parse %9.0f\n", label, oursMedian, boostMedian);
  std::printf("%-8s ratio Boost.JSON parse / parseCodecJSON = %.3f (>= 1 means ours is at least as fast)\n", label,
              boostMedian / oursMedian);
}

}  // namespace

int main(int argc, char** argv) {
  if (!initializeInterleaved(argc, argv)) return 1;
  std::printf("payloads: single %zu bytes (1 record, 16 IO values), batch %zu bytes (%d records)\n",
              singlePayload().size(), batchPayload().size(), kBatchRecords);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatio(reporter, "single", "BM_Single_ParseCodecJSON", "BM_Single_BoostJsonParse");
  printRatio(reporter, "batch50", "BM_Batch50_ParseCodecJSON", "BM_Batch50_BoostJsonParse");
  benchmark::Shutdown();
  return 0;
}
