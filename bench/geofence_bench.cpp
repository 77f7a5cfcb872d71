// What zones and event rules cost per record, beside what storing the record
// costs: 1,000 zones of 100 vertices each over a city, 100 devices driving
// through them, records of 15 IO values.
//
//   BM_ZonesAt            the zones containing a record's position
//   BM_EventsWithZones    eventRecordOf + deriveEvents, zones included: what
//                         the storage transaction will add per record
//   BM_EventsWithoutZones the same without zones
//   BM_Ingestion          SaveRaw + SaveRecord + MarkParsed into a temporary
//                         SQLite store, as the storage hook stores a publish
//                         of one record
//
// Rounds of all four run in random interleaving. Printed are the medians per
// record (CPU time, and for ingestion also wall time: it waits for the disk)
// and the ratio of the rules with zones to ingestion; the target is below 5 %.
// ROVELOG_BENCH_DIR picks the directory of the temporary database.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/event_rules.hpp"
#include "events/geofence.hpp"
#include "store/store.hpp"
#include "tracker/codec.hpp"
#include "tracker/decoded_records.hpp"

namespace {

using rovelog::events::DeviceEventState;
using rovelog::events::Event;
using rovelog::events::EventSettings;
using rovelog::events::Zones;

constexpr int kZones = 1000;
constexpr int kVerticesPerZone = 100;
constexpr int kDevices = 100;
// With 100 devices this makes 20,000 records a pass, each device covering 200 steps of 10 s, or
// 2,000 s of driving.
constexpr int kRecordsPerDevice = 200;
constexpr int kIOValues = 15;
constexpr double kTargetShare = 0.05;
// The city: zones and drives within this box.
constexpr double kSouth = 52.35, kNorth = 52.65, kWest = 13.10, kEast = 13.70;

// 1,000 star-shaped polygons of 100 vertices, 150 m to 1.5 km across.
std::string zoneFile() {
  // The fixed seed gives the same zones on every run with the same standard library, so figures of
  // separate runs stay comparable.
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> lat(kSouth, kNorth), lon(kWest, kEast), size(0.001, 0.01), unit(0.4, 1.0);
  std::string out = R"({"type":"FeatureCollection","features":[)";
  for (int z = 0; z < kZones; ++z) {
    const double cLat = lat(rng), cLon = lon(rng), r = size(rng);
    out += fmt::format(R"({}{{"type":"Feature","properties":{{"name":"Zone {}"}},"geometry":{{"type":"Polygon",)"
                       R"("coordinates":[[)",
                       z ? "," : "", z);
    std::string first;
    // The loop writes 99 corners (v from 0 to 98); the first one, repeated after it, is the 100th
    // and closes the ring, as GeoJSON asks. Dividing by 99 spaces the corners evenly, about 3.6
    // degrees apart, and since the angle only grows, the outline doesn't cross itself however much
    // the radius varies.
    for (int v = 0; v + 1 < kVerticesPerZone; ++v) {
      const double angle = 2 * std::numbers::pi * v / (kVerticesPerZone - 1);
      const double k = r * unit(rng);
      // A degree of longitude is shorter than one of latitude here, by about cos 52.5° = 0.61, so
      // the factor 1.6 keeps the zones roughly round on the ground.
      const std::string p =
          fmt::format("[{:.7f},{:.7f}]", cLon + k * std::cos(angle) * 1.6, cLat + k * std::sin(angle));
      if (v == 0) first = p;
      out += p + ",";
    }
    // Each corner above left a comma behind it, so the closing one goes without. This is a plain
    // append, not a format string: the two braces are literal and end the geometry and the
    // feature.
    out += first + "]]}}";
  }
  return out + "]}";
}

// What the benchmarks share, built once. The payloads and decoded records use one index, step ×
// 100 + device, while the IMEIs are indexed by device alone.
struct Fixture {
  std::shared_ptr<const Zones> zones;
  // One payload and its decoded record per device and step.
  std::vector<std::string> payloads;
  // Not constant during the run: nthRecord rewrites the timestamps in place.
  std::vector<rovelog::DecodedRecords> decoded;
  std::vector<std::string> imeis;
  double shareInZones = 0;
};

// Each device drives a random walk through the city at 30 to 80 km/h, one
// record every ten seconds, standing now and then.
Fixture makeFixture() {
  Fixture f;
  auto zones = Zones::parse(zoneFile());
  if (!zones) throw std::runtime_error(zones.error().message);
  // Shared and const, so that the event settings can hold the same zones as the fixture.
  f.zones = std::make_shared<const Zones>(std::move(*zones));
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> lat(kSouth, kNorth), lon(kWest, kEast), turn(-0.5, 0.5), speed(30, 80);
  std::uniform_int_distribution<int> percent(0, 99);
  f.payloads.resize(std::size_t{kDevices} * kRecordsPerDevice);
  f.decoded.resize(f.payloads.size());
  std::size_t inside = 0;
  for (int d = 0; d < kDevices; ++d) {
    f.imeis.push_back(std::to_string(356'307'042'400'000LL + d));
    double la = lat(rng), lo = lon(rng), heading = 2 * std::numbers::pi * percent(rng) / 100;
    for (int k = 0; k < kRecordsPerDevice; ++k) {
      const bool standing = percent(rng) < 10;
      const double kmh = standing ? 0 : speed(rng);
      heading += turn(rng);
      // The distance of one ten-second step: 72 km/h gives 0.2 km, which due north is 0.2 / 111.2
      // = 0.0018 degrees of latitude. A standing device moves 0 km and repeats its position,
      // though its heading still turns.
      const double km = kmh * 10 / 3600;
      // The clamp holds a device at the edge of the box, where it slides along until its heading
      // turns inward. The divisors are the kilometres in a degree of latitude and, at this
      // latitude, of longitude.
      la = std::clamp(la + km / 111.2 * std::sin(heading), kSouth, kNorth);
      lo = std::clamp(lo + km / 68.0 * std::cos(heading), kWest, kEast);
      std::string p = fmt::format(R"({{"state":{{"reported":{{"ts":{},"pr":0,"latlng":"{:.6f},{:.6f}","alt":34,)"
                                  R"("ang":{},"sat":11,"sp":{:.0f},"evt":0,"239":{},"66":12800)",
                                  1'714'557'600'000LL + k * 10'000LL, la, lo, static_cast<int>(heading * 57.3) % 360,
                                  kmh, standing ? 0 : 1);
      for (int io = 2; io < kIOValues; ++io) p += fmt::format(R"(,"{}":{})", 1 + io * 17, (k * 31 + io) % 1000);
      p += "}}}";
      // Devices vary fastest: step 2 of device 7 lands at 207. nthRecord gets the device back as
      // the index modulo 100, so the two must change together.
      const std::size_t i = static_cast<std::size_t>(k) * kDevices + static_cast<std::size_t>(d);
      // The benchmarks take the first record of an entry without looking, so an entry with none,
      // or with several, must stop the program here.
      if (auto s = rovelog::decodeCodecJSON(p, f.decoded[i]); !s || f.decoded[i].size() != 1)
        throw std::runtime_error("payload does not decode: " + p);
      f.payloads[i] = std::move(p);
      if (!f.zones->zonesAt(la, lo).empty()) ++inside;
    }
  }
  f.shareInZones = static_cast<double>(inside) / static_cast<double>(f.payloads.size());
  return f;
}

// Built on the first call, which main makes before running the benchmarks, so that no timing
// includes the generation. Returned as non-const for nthRecord, which writes to it without a lock:
// the benchmarks must stay single-threaded.
Fixture& fixture() {
  static Fixture f = makeFixture();
  return f;
}

// Must equal the step between the payloads' timestamps in makeFixture, so that the first pass
// leaves the decoded times as they were.
constexpr std::int64_t kStepMs = 10'000;

// The n-th record of the run: devices take turns, and every pass over the
// fixture moves on in time, so that no record is ever older than its
// device's newest (which the rules would skip).
rovelog::DecodedRecordView nthRecord(std::size_t n, std::size_t& device) {
  Fixture& f = fixture();
  const std::size_t count = f.decoded.size();
  const std::size_t i = n % count;
  device = i % kDevices;
  rovelog::DecodedRecords& d = f.decoded[i];
  // For n = 20,150 the index is 150 and the device 50, and the time is 201 steps (2,010 s) after
  // the start. The second pass thus begins at step 200, right after the last step, 199, of the
  // first. The payload text keeps its own timestamp.
  d.records[0].TS = 1'714'557'600'000LL + static_cast<std::int64_t>(n / kDevices) * kStepMs;
  return d[0];
}

void BM_ZonesAt(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::uint32_t> inside;
  std::size_t n = 0, found = 0;
  for (auto _ : state) {
    // Reads the record directly, since its time has no bearing on the zones. Lat and Lon are
    // dereferenced unchecked because every fixture payload carries a position.
    const auto& r = f.decoded[n++ % f.decoded.size()].records[0];
    f.zones->zonesAt(*r.Lat, *r.Lon, inside);
    found += inside.size();
    benchmark::DoNotOptimize(inside.data());
  }
  benchmark::DoNotOptimize(found);
}

void eventsLoop(benchmark::State& state, bool withZones) {
  EventSettings settings;
  // Moving devices draw speeds from 30 to 80 km/h, so about a fifth of their records lie above
  // this limit.
  settings.overspeedKmh = 70;
  settings.lowVoltage = 11.5;
  settings.offlineMinutes = 10;
  if (withZones) settings.zones = fixture().zones;
  // Fresh states for every call, matching n, which restarts at 0. The library calls a benchmark
  // function several times; states kept from an earlier call would already be ahead of the first
  // records of the next.
  std::vector<DeviceEventState> devices(kDevices);
  std::vector<Event> events;
  std::size_t n = 0, count = 0;
  for (auto _ : state) {
    std::size_t device = 0;
    const rovelog::DecodedRecordView record = nthRecord(n++, device);
    events.clear();
    // The time passed beside the record is one second after the record's own, not the clock's, so
    // the outcome doesn't depend on when the benchmark runs.
    rovelog::events::deriveEvents(devices[device], fixture().imeis[device], rovelog::events::eventRecordOf(record),
                                  record.fields.TS + 1000, settings, events);
    count += events.size();
    benchmark::DoNotOptimize(events.data());
  }
  state.counters["events/record"] = static_cast<double>(count) / static_cast<double>(std::max<std::size_t>(n, 1));
}

void BM_EventsWithZones(benchmark::State& state) { eventsLoop(state, true); }
void BM_EventsWithoutZones(benchmark::State& state) { eventsLoop(state, false); }

// Owns a directory of its own for the database, removed with everything in it on destruction.
// Copying is deleted because two owners would remove the same directory.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("ROVELOG_BENCH_DIR");
    std::string pattern =
        ((base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) / "rovelog-geofence-XXXXXX")
            .string();
    // mkdtemp replaces the X's in the buffer itself, so the string must be writable, and it holds
    // the real path only after this call. The parent directory must already exist.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void BM_Ingestion(benchmark::State& state) {
  // Declared before the store, so it is destroyed after it: statics go in reverse order, and the
  // store is released before its directory is removed.
  static TempDir dir;
  static std::shared_ptr<rovelog::Store> store = [] {
    auto opened = rovelog::OpenStore(dir.file("ingest.db"));
    if (!opened) throw std::runtime_error("OpenStore: " + opened.error().message);
    return *opened;
  }();
  // Static like the store: later calls go on in time where the last one stopped, instead of saving
  // the same records again into a database that already holds them.
  static std::size_t n = 0;
  const Fixture& f = fixture();
  for (auto _ : state) {
    std::size_t device = 0;
    const std::size_t i = n % f.payloads.size();
    const rovelog::DecodedRecordView record = nthRecord(n++, device);
    const std::string& imei = f.imeis[device];
    auto id = store->SaveRaw(imei + "/data", imei, f.payloads[i]);
    if (!id) state.SkipWithError(id.error().message.c_str());
    if (auto s = store->SaveRecord(*id, imei, record); !s) state.SkipWithError(s.error().message.c_str());
    if (auto s = store->MarkParsed(*id); !s) state.SkipWithError(s.error().message.c_str());
  }
}

BENCHMARK(BM_ZonesAt);
BENCHMARK(BM_EventsWithZones);
BENCHMARK(BM_EventsWithoutZones);
// Lets wall time decide the number of iterations. By CPU time, a benchmark that mostly waits for
// the disk would run far longer than the minimum time asked for.
BENCHMARK(BM_Ingestion)->UseRealTime();

// Keeps the median CPU and wall time per iteration of every benchmark: of
// its rounds, or the median the library computed of them.
class MediansReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Keyed by the bare function name, without suffixes such as the one UseRealTime adds, so
      // that main can look up "BM_Ingestion".
      Times& t = times_[run.run_name.function_name];
      // Only the aggregates arrive when the console shows only them.
      if (run.run_type == Run::RT_Iteration || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        // Per iteration, which is one record here, and in the benchmark's time unit: nanoseconds
        // as long as no registration sets another.
        t.cpu.push_back(run.GetAdjustedCPUTime());
        t.wall.push_back(run.GetAdjustedRealTime());
      }
    }
  }
  double cpuNs(const std::string& name) const { return median(name, &Times::cpu); }
  double wallNs(const std::string& name) const { return median(name, &Times::wall); }

 private:
  struct Times {
    std::vector<double> cpu, wall;
  };
  // The member pointer picks CPU or wall times. 0 stands for no result, which main checks for; the
  // empty case must return early, as the index k / 2 - 1 would wrap around.
  double median(const std::string& name, std::vector<double> Times::*which) const {
    const auto it = times_.find(name);
    if (it == times_.end() || (it->second.*which).empty()) return 0;
    std::vector<double> v = it->second.*which;
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size();
    return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
  }
  std::map<std::string, Times> times_;
};

void summaryRow(const std::string& measure, double ours, double reference) {
  const char* path = std::getenv("ROVELOG_BENCH_SUMMARY");
  if (!path || ours <= 0 || reference <= 0) return;
  const double ratio = ours / reference;
  std::ofstream(path, std::ios::app) << fmt::format(
      R"({{"target": "zones and event rules vs ingestion", "measure": "{}", "ours": "{:.0f}", "reference": "{:.0f}", )"
      R"("ratio": "{:.4f}", "goal": "< {:.2f}", "verdict": "{}"}})"
      "\n",
      measure, ours, reference, ratio, kTargetShare, ratio < kTargetShare ? "holds" : "misses");
}

}  // namespace

int main(int argc, char** argv) {
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string minTime = "--benchmark_min_time=0.2";
  std::string aggregatesOnly = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args(argv, argv + argc);
  // Inserted right after the program name, so that the same options given on the command line come
  // later and win. The strings must be writable and outlive the argument list, which only points
  // into them.
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), minTime.data(), aggregatesOnly.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  const Fixture& f = fixture();
  std::printf("%zu zones, %zu vertices; %zu records of %d devices with %d IO values, %.1f %% of them in a zone\n",
              f.zones->size(), f.zones->vertexCount(), f.payloads.size(), kDevices, kIOValues, 100 * f.shareInZones);
  MediansReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double zonesAt = reporter.cpuNs("BM_ZonesAt");
  const double withZones = reporter.cpuNs("BM_EventsWithZones");
  const double withoutZones = reporter.cpuNs("BM_EventsWithoutZones");
  const double ingestCPU = reporter.cpuNs("BM_Ingestion");
  const double ingestWall = reporter.wallNs("BM_Ingestion");
  // Also reached when a filter on the command line leaves out one of the four. It keeps zeros out
  // of the divisions below.
  if (zonesAt <= 0 || withZones <= 0 || withoutZones <= 0 || ingestCPU <= 0 || ingestWall <= 0) {
    std::fprintf(stderr, "a benchmark did not run\n");
    return 1;
  }
  std::printf("per record (median CPU time):\n");
  std::printf("  zonesAt                       %10.0f ns\n", zonesAt);
  std::printf("  event rules with zones        %10.0f ns\n", withZones);
  std::printf("  event rules without zones     %10.0f ns\n", withoutZones);
  std::printf("  ingestion, CPU                %10.0f ns\n", ingestCPU);
  std::printf("  ingestion, wall               %10.0f ns  (SaveRaw + SaveRecord + MarkParsed, SQLite)\n", ingestWall);
  std::printf(
      "rules with zones / ingestion:   %6.2f %% of its wall time, %6.2f %% of its CPU time (target < %.0f %%)\n",
      100 * withZones / ingestWall, 100 * withZones / ingestCPU, 100 * kTargetShare);
  // The zones' share is the difference between the two rule benchmarks, not the BM_ZonesAt figure,
  // so it includes whatever the rules do with the zones found. Noise can push a small difference
  // below zero.
  std::printf("zones alone / ingestion:        %6.2f %% of its wall time, %6.2f %% of its CPU time\n",
              100 * (withZones - withoutZones) / ingestWall, 100 * (withZones - withoutZones) / ingestCPU);
  summaryRow("ns per record, rules with zones / ingestion wall", withZones, ingestWall);
  summaryRow("ns per record, rules with zones / ingestion CPU", withZones, ingestCPU);
  benchmark::Shutdown();
  return 0;
}
