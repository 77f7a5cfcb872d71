// Records per second of the binary AVL decoder against the Codec-JSON decoder
// on the same records (checked equal before timing): one record per payload,
// and a batch of 50, in Codec 8 and Codec 8 Extended frames. Both decode into
// the same reusable result, the one the ingest path hands to the store; beside
// them both as Records with IO maps, for the reading paths. Rounds of all
// benchmarks run in random interleaving; printed are the medians of the CPU
// times, the records per second and the ratios, and, when bench/run-all
// collects them, rows for its summary table.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "median_reporter.hpp"
#include "tracker/avl_binary.hpp"
#include "tracker/codec.hpp"
#include "tracker/payload_decoder.hpp"

namespace {

constexpr int kBatchRecords = 50;
constexpr double kTargetRatio = 5.0;

struct Element {
  std::uint16_t id;
  std::size_t width;
  std::uint64_t value;
};

// One record as an FMC003 sends it: position, motion and 16 IO values (the
// record of codec_bench).
const std::vector<Element>& elements() {
  static const std::vector<Element> io = {
      {239, 1, 1},  {240, 1, 1},     {80, 1, 1},   {21, 1, 4},     {200, 1, 0},    {69, 1, 1},
      {181, 2, 9},  {182, 2, 6},     {66, 2, 12986}, {24, 2, 43},  {205, 2, 2711}, {206, 2, 1305},
      {67, 2, 4081}, {68, 2, 0},     {16, 4, 123456}, {241, 4, 24602}};
  return io;
}

std::string jsonRecord(long long ts) {
  std::string out = R"({"ts":)" + std::to_string(ts) +
                    R"(,"pr":0,"latlng":"54.687157,25.279652","alt":112,"ang":271,"sat":12,"sp":43,"evt":0)";
  for (const Element& e : elements()) out += ",\"" + std::to_string(e.id) + "\":" + std::to_string(e.value);
  return out + "}";
}

void put(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i > 0; --i) out += static_cast<char>(value >> (8 * (i - 1)) & 0xFF);
}

std::string binaryRecord(long long ts, std::uint8_t codec) {
  const std::size_t idWidth = codec == rovelog::kCodec8Extended ? 2 : 1;
  std::string out;
  put(out, static_cast<std::uint64_t>(ts), 8);
  put(out, 0, 1);            // priority
  put(out, 252796520, 4);    // longitude × 10^7
  put(out, 546871570, 4);    // latitude × 10^7
  put(out, 112, 2);          // altitude
  put(out, 271, 2);          // angle
  put(out, 12, 1);           // satellites
  put(out, 43, 2);           // speed
  put(out, 0, idWidth);      // event id
  put(out, elements().size(), idWidth);
  for (const std::size_t width : {1, 2, 4, 8}) {
    const auto count = std::count_if(elements().begin(), elements().end(), [&](const Element& e) { return e.width == width; });
    put(out, static_cast<std::uint64_t>(count), idWidth);
    for (const Element& e : elements()) {
      if (e.width != width) continue;
      put(out, e.id, idWidth);
      put(out, e.value, width);
    }
  }
  if (codec == rovelog::kCodec8Extended) put(out, 0, 2);  // no variable-length elements
  return out;
}

std::string jsonPayload(int records) {
  if (records == 1) return R"({"state":{"reported":)" + jsonRecord(1700000000000) + "}}";
  std::string p = "[";
  for (int i = 0; i < records; ++i) p += (i ? "," : "") + jsonRecord(1700000000000 + i * 1000LL);
  return p + "]";
}

std::string binaryFrame(int records, std::uint8_t codec) {
  std::string data;
  put(data, codec, 1);
  put(data, static_cast<std::uint64_t>(records), 1);
  for (int i = 0; i < records; ++i) data += binaryRecord(1700000000000 + i * 1000LL, codec);
  put(data, static_cast<std::uint64_t>(records), 1);
  std::string frame(4, '\0');
  put(frame, data.size(), 4);
  frame += data;
  put(frame, rovelog::crc16Ibm(data), 4);
  return frame;
}

struct Payloads {
  std::string json1, json50, c8e1, c8e50, c8_50;
};

const Payloads& payloads() {
  static const Payloads p{jsonPayload(1), jsonPayload(kBatchRecords), binaryFrame(1, rovelog::kCodec8Extended),
                          binaryFrame(kBatchRecords, rovelog::kCodec8Extended),
                          binaryFrame(kBatchRecords, rovelog::kCodec8)};
  return p;
}

// Both decoders must give the same records, or the comparison means nothing:
// compared as the Records (with their IO texts) that the store's rows hold.
bool sameRecordsBothWays() {
  const Payloads& p = payloads();
  const auto records = [](const std::string& payload) -> std::optional<std::vector<rovelog::Record>> {
    rovelog::DecodedRecords out;
    if (!rovelog::decodePayload(payload, out).status) return std::nullopt;
    return rovelog::toRecords(out);
  };
  const auto j1 = records(p.json1);
  const auto j50 = records(p.json50);
  const auto b1 = records(p.c8e1);
  const auto b50 = records(p.c8e50);
  const auto c50 = records(p.c8_50);
  return j1 && j50 && b1 && b50 && c50 && *j1 == *b1 && *j50 == *b50 && *j50 == *c50 &&
         j50->size() == static_cast<std::size_t>(kBatchRecords) && j1->size() == 1;
}

// Each decoder fills one result, kept between payloads as the ingest path
// keeps it.
void decodeLoop(benchmark::State& state, const std::string& payload, int records,
                base::Status (*decode)(std::string_view, rovelog::DecodedRecords&)) {
  rovelog::DecodedRecords out;
  for (auto _ : state) {
    const auto status = decode(payload, out);
    if (!status) state.SkipWithError(status.error().message.c_str());
    benchmark::DoNotOptimize(out.items.data());
    benchmark::ClobberMemory();
  }
  if (out.size() != static_cast<std::size_t>(records)) state.SkipWithError("wrong record count");
  state.SetItemsProcessed(state.iterations() * records);
}

void BM_Single_JSON(benchmark::State& s) { decodeLoop(s, payloads().json1, 1, rovelog::decodeCodecJSON); }
void BM_Single_Codec8E(benchmark::State& s) { decodeLoop(s, payloads().c8e1, 1, rovelog::decodeCodecBinary); }
void BM_Batch50_JSON(benchmark::State& s) { decodeLoop(s, payloads().json50, kBatchRecords, rovelog::decodeCodecJSON); }
void BM_Batch50_Codec8E(benchmark::State& s) {
  decodeLoop(s, payloads().c8e50, kBatchRecords, rovelog::decodeCodecBinary);
}
void BM_Batch50_Codec8(benchmark::State& s) {
  decodeLoop(s, payloads().c8_50, kBatchRecords, rovelog::decodeCodecBinary);
}

// The same decoders returning Records with their IO maps (parseCodecJSON,
// parseCodecBinary), as the reading paths' code and the tests call them: the
// cost of a std::map per record, beside the figures above.
template <class Parse>
void recordsLoop(benchmark::State& state, const std::string& payload, int records, Parse parse) {
  for (auto _ : state) {
    auto result = parse(payload);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * records);
}

void BM_Batch50_JSON_AsRecords(benchmark::State& s) {
  recordsLoop(s, payloads().json50, kBatchRecords, rovelog::parseCodecJSON);
}
void BM_Batch50_Codec8E_AsRecords(benchmark::State& s) {
  recordsLoop(s, payloads().c8e50, kBatchRecords, rovelog::parseCodecBinary);
}

BENCHMARK(BM_Single_JSON);
BENCHMARK(BM_Single_Codec8E);
BENCHMARK(BM_Batch50_JSON);
BENCHMARK(BM_Batch50_Codec8E);
BENCHMARK(BM_Batch50_Codec8);
BENCHMARK(BM_Batch50_JSON_AsRecords);
BENCHMARK(BM_Batch50_Codec8E_AsRecords);

// One row of bench/run-all's closing table, when it collects them; a row
// without a goal only explains the others.
void summaryRow(const std::string& target, const std::string& measure, double ours, double json, bool hasGoal) {
  const char* path = std::getenv("ROVELOG_BENCH_SUMMARY");
  if (!path || ours <= 0 || json <= 0) return;
  const double ratio = ours / json;
  const std::string goal = hasGoal ? fmt::format(">= {:.0f}", kTargetRatio) : "-";
  const char* verdict = !hasGoal ? "-" : ratio >= kTargetRatio ? "holds" : "misses";
  char line[512];
  std::snprintf(line, sizeof line,
                R"({"target": "%s", "measure": "%s", "ours": "%.0f", "reference": "%.0f", "ratio": "%.2f", )"
                R"("goal": "%s", "verdict": "%s"})",
                target.c_str(), measure.c_str(), ours, json, ratio, goal.c_str(), verdict);
  std::ofstream(path, std::ios::app) << line << '\n';
}

// Records per second at a median CPU time per iteration of `ns`; 0 for none.
double recordsPerSecond(double ns, int records) { return ns > 0 ? records * 1e9 / ns : 0; }

void printComparison(const MedianReporter& reporter, const char* label, const std::string& binary,
                     const std::string& json, int records) {
  const double ours = recordsPerSecond(reporter.medianNs(binary), records);
  const double reference = recordsPerSecond(reporter.medianNs(json), records);
  if (ours <= 0 || reference <= 0) return;
  std::printf("%-18s records/s: binary %11.0f  Codec-JSON %11.0f  ratio %.2f (target >= %.0f)\n", label, ours,
              reference, ours / reference, kTargetRatio);
  summaryRow("binary AVL decoder vs Codec-JSON", std::string(label) + ", records/s", ours, reference, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (!sameRecordsBothWays()) {
    std::fprintf(stderr, "the binary and the JSON payloads do not decode to the same records\n");
    return 1;
  }
  if (!initializeInterleaved(argc, argv)) return 1;
  const Payloads& p = payloads();
  std::printf("payloads: 1 record: JSON %zu bytes, Codec 8E %zu bytes; %d records: JSON %zu, Codec 8E %zu, "
              "Codec 8 %zu bytes (16 IO values per record)\n",
              p.json1.size(), p.c8e1.size(), kBatchRecords, p.json50.size(), p.c8e50.size(), p.c8_50.size());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printComparison(reporter, "single, Codec 8E", "BM_Single_Codec8E", "BM_Single_JSON", 1);
  printComparison(reporter, "batch50, Codec 8E", "BM_Batch50_Codec8E", "BM_Batch50_JSON", kBatchRecords);
  printComparison(reporter, "batch50, Codec 8", "BM_Batch50_Codec8", "BM_Batch50_JSON", kBatchRecords);
  // Beside them, both decoders as they were before the flat result: Records
  // with their IO maps.
  const double binaryRecords = recordsPerSecond(reporter.medianNs("BM_Batch50_Codec8E_AsRecords"), kBatchRecords);
  const double jsonRecords = recordsPerSecond(reporter.medianNs("BM_Batch50_JSON_AsRecords"), kBatchRecords);
  if (binaryRecords > 0 && jsonRecords > 0) {
    std::printf("%-18s records/s: binary %11.0f  Codec-JSON %11.0f  ratio %.2f (returning Records with IO maps)\n",
                "batch50, Codec 8E", binaryRecords, jsonRecords, binaryRecords / jsonRecords);
    summaryRow("binary AVL decoder vs Codec-JSON, as Records", "batch50, records/s (IO maps built)", binaryRecords,
               jsonRecords, false);
  }
  benchmark::Shutdown();
  return 0;
}
