// Records per second of the binary AVL decoder against the Codec-JSON decoder
// on the same records (checked equal before timing): one record per payload,
// and a batch of 50, in Codec 8 and Codec 8 Extended frames; beside them the
// building of the same records from ready texts alone, which bounds what any
// decoder returning them can reach. Rounds of all benchmarks run in random
// interleaving; printed are the medians of the CPU times, the records per
// second and the ratios, and, when bench/run-all collects them, rows for its
// summary table.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "median_reporter.hpp"
#include "tracker/avl_binary.hpp"
#include "tracker/codec.hpp"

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

// Both decoders must give the same records, or the comparison means nothing.
bool sameRecordsBothWays() {
  const Payloads& p = payloads();
  const auto j1 = rovelog::parseCodecJSON(p.json1);
  const auto j50 = rovelog::parseCodecJSON(p.json50);
  const auto b1 = rovelog::parseCodecBinary(p.c8e1);
  const auto b50 = rovelog::parseCodecBinary(p.c8e50);
  const auto c50 = rovelog::parseCodecBinary(p.c8_50);
  return j1 && j50 && b1 && b50 && c50 && *j1 == *b1 && *j50 == *b50 && *j50 == *c50 &&
         j50->size() == static_cast<std::size_t>(kBatchRecords);
}

template <class Decode>
void decodeLoop(benchmark::State& state, const std::string& payload, int records, Decode decode) {
  for (auto _ : state) {
    auto result = decode(payload);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * records);
}

void BM_Single_JSON(benchmark::State& s) { decodeLoop(s, payloads().json1, 1, rovelog::parseCodecJSON); }
void BM_Single_Codec8E(benchmark::State& s) { decodeLoop(s, payloads().c8e1, 1, rovelog::parseCodecBinary); }
void BM_Batch50_JSON(benchmark::State& s) { decodeLoop(s, payloads().json50, kBatchRecords, rovelog::parseCodecJSON); }
void BM_Batch50_Codec8E(benchmark::State& s) {
  decodeLoop(s, payloads().c8e50, kBatchRecords, rovelog::parseCodecBinary);
}
void BM_Batch50_Codec8(benchmark::State& s) { decodeLoop(s, payloads().c8_50, kBatchRecords, rovelog::parseCodecBinary); }

// What every decoder that returns these records must do at least: build the
// same 50 records with their IO maps (inserted in key order, at the end) from
// ready texts, and free them again. Both decoders' figures include this.
void BM_Batch50_RecordsOnly(benchmark::State& state) {
  static const std::vector<rovelog::Record> prototype = *rovelog::parseCodecJSON(payloads().json50);
  for (auto _ : state) {
    std::vector<rovelog::Record> records;
    records.reserve(prototype.size());
    for (const rovelog::Record& p : prototype) {
      rovelog::Record& r = records.emplace_back();
      r.TS = p.TS;
      r.Lat = p.Lat;
      r.Lon = p.Lon;
      r.Alt = p.Alt;
      r.Angle = p.Angle;
      r.Speed = p.Speed;
      r.Sats = p.Sats;
      r.Event = p.Event;
      r.Priority = p.Priority;
      for (const auto& [key, value] : p.IO) r.IO.emplace_hint(r.IO.end(), key, value);
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations() * kBatchRecords);
}

BENCHMARK(BM_Single_JSON);
BENCHMARK(BM_Single_Codec8E);
BENCHMARK(BM_Batch50_JSON);
BENCHMARK(BM_Batch50_Codec8E);
BENCHMARK(BM_Batch50_Codec8);
BENCHMARK(BM_Batch50_RecordsOnly);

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
  // The share of both figures that is only the building of the result.
  const double floor = recordsPerSecond(reporter.medianNs("BM_Batch50_RecordsOnly"), kBatchRecords);
  const double binary = recordsPerSecond(reporter.medianNs("BM_Batch50_Codec8E"), kBatchRecords);
  const double json = recordsPerSecond(reporter.medianNs("BM_Batch50_JSON"), kBatchRecords);
  if (floor > 0 && binary > 0 && json > 0) {
    const double floorNs = 1e9 / floor;
    const double binaryNs = 1e9 / binary - floorNs;
    const double jsonNs = 1e9 / json - floorNs;
    std::printf("batch50 building the records alone: %.0f ns/record (%.0f records/s, the ceiling of any decoder "
                "returning them); beyond it: Codec 8E %.0f ns/record, Codec-JSON %.0f ns/record\n",
                floorNs, floor, binaryNs, jsonNs);
    summaryRow("records built alone vs Codec-JSON", "batch50, records/s (ceiling of any decoder)", floor, json,
               false);
  }
  benchmark::Shutdown();
  return 0;
}
