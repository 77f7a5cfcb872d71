// The message store's speed, side by side with what SQLite does on its own.
//
// 1. Write path: one publish as the storage hook stores it (SaveRaw, SaveRecord
//    with 15 IO values, MarkParsed) against the same SQL in a tight loop of raw
//    sqlite3 calls on the same disk, in alternating rounds; then 8 threads
//    calling the store at once against one thread.
// 2. Read path on a generated database of 1,000,000 raw messages from 500
//    IMEIs, each with one record of 15 IO values: the reads of one page view and
//    of dump, with the look-up indexes and (once each) without them.
//
// Figures are medians over rounds. ROVELOG_BENCH_DIR picks the directory for
// the temporary databases (default: the system's temporary directory);
// ROVELOG_BENCH_MESSAGES shrinks the read database for a quick trial;
// ROVELOG_BENCH_ONLY=write or =read runs one of the two parts;
// ROVELOG_BENCH_IO_VALUES sets the IO values of the write path's record, so
// that its loop can stand for another workload's publish (the load generator's).
// ROVELOG_BENCH_ONLY=ceiling runs the raw loop alone for
// ROVELOG_BENCH_CEILING_PUBLISHES publishes, timed as a whole: the ceiling a
// broker's run of as many publishes is held against. It writes into the
// database ROVELOG_BENCH_CEILING_DB names where one is named, which then
// stays (created with the store's schema if missing); before the timed loop,
// untimed publishes without flushes fill it up to ROVELOG_BENCH_CEILING_FILL_TO
// stored publishes, so that the loop writes into a database as large as the
// broker's of the same run. ROVELOG_BENCH_IMEI_BASE sets the loop's first
// device, so that each run can write new ones, as each of the broker's runs does.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/sqlite/sqlite_sql.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using rovelog::Record;
using rovelog::Store;

constexpr int kIOValues = 15;
constexpr int kWriteRounds = 25;
constexpr int kPublishesPerRound = 60;
constexpr int kThreads = 8;
constexpr std::int64_t kReadMessages = 1'000'000;
constexpr int kReadIMEIs = 500;
constexpr int kPageLimit = 200;
constexpr int kDumpCount = 1000;
constexpr int kReadRounds = 9;

const std::string kPayload =
    R"({"state":{"reported":{"ts":1714557600000,"pr":0,"latlng":"52.520008,13.404954","alt":"34","ang":"270",)"
    R"("sat":"11","sp":"48","evt":"0","16":"123456","21":"4","66":"12000","239":"1","240":"1"}}})";

// A temporary directory that goes away with the benchmark.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("ROVELOG_BENCH_DIR");
    std::string pattern =
        ((base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) / "rovelog-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int writeIOValues() {
  static const int n = [] {
    const char* text = std::getenv("ROVELOG_BENCH_IO_VALUES");
    return text ? std::max(0, std::atoi(text)) : kIOValues;
  }();
  return n;
}

// The write path's payload: the sample record, or as many bytes as
// ROVELOG_BENCH_PAYLOAD_BYTES asks (the record padded), so that a comparison
// with a load of other messages writes as much.
const std::string& writePayload() {
  static const std::string payload = [] {
    std::string p = kPayload;
    if (const char* text = std::getenv("ROVELOG_BENCH_PAYLOAD_BYTES"))
      p.resize(std::max<std::size_t>(p.size(), static_cast<std::size_t>(std::max(0, std::atoi(text)))), ' ');
    return p;
  }();
  return payload;
}

// The write path's devices: publish n comes from the (n mod ROVELOG_BENCH_IMEIS)th
// of that many IMEIs (default one), as publishes of that many trackers would;
// each IMEI's rows then go to their own place in the IMEI indexes.
std::string writeIMEI(std::int64_t n) {
  static const int count = [] {
    const char* text = std::getenv("ROVELOG_BENCH_IMEIS");
    return text ? std::max(1, std::atoi(text)) : 1;
  }();
  static const long long first = [] {
    const char* text = std::getenv("ROVELOG_BENCH_IMEI_BASE");
    return text ? std::atoll(text) : 350000000000001LL;
  }();
  return std::to_string(first + n % count);
}

Record sampleRecord(std::int64_t n) {
  Record r;
  r.TS = 1'714'557'600'000 + n;
  r.Lat = 52.520008;
  r.Lon = 13.404954;
  r.Alt = 34;
  r.Angle = 270;
  r.Speed = 48;
  r.Sats = 11;
  r.Event = 0;
  r.Priority = 0;
  for (int k = 0; k < writeIOValues(); ++k) r.IO[std::to_string(1 + k * 17)] = std::to_string(n * 31 + k);
  return r;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

struct SQLite {
  explicit SQLite(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
  }
  ~SQLite() { sqlite3_close_v2(db); }
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
  sqlite3* db = nullptr;
};

struct Stmt {
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr), db, "prepare");
  }
  ~Stmt() { sqlite3_finalize(st); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  void run() {
    check(sqlite3_step(st), db_, "step");
    sqlite3_reset(st);
  }
  sqlite3_stmt* st = nullptr;
  sqlite3* db_;
};

std::string nowText() { return rovelog::formatTimestamp(rovelog::UtcTime::now()); }

// The store's statements, by hand: the floor that the store is measured against.
class RawWriter {
 public:
  explicit RawWriter(const std::string& path)
      : conn_(path),
        insertRaw_(conn_.db, rovelog::sql::kInsertRaw),
        markParsed_(conn_.db, rovelog::sql::kMarkParsed),
        begin_(conn_.db, "BEGIN"),
        commit_(conn_.db, "COMMIT"),
        insertRecord_(conn_.db, rovelog::sql::kInsertRecord),
        insertIO_(conn_.db, rovelog::sql::kInsertIO) {
    conn_.exec(rovelog::sql::kPragmas);
  }

  void publish(const std::string& imei, const Record& r) {
    std::string at = nowText();
    const std::string topic = imei + "/data";
    sqlite3_bind_text(insertRaw_.st, 1, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insertRaw_.st, 2, topic.data(), static_cast<int>(topic.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insertRaw_.st, 3, imei.data(), static_cast<int>(imei.size()), SQLITE_TRANSIENT);
    const std::string& payload = writePayload();
    sqlite3_bind_blob(insertRaw_.st, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    insertRaw_.run();
    const sqlite3_int64 rawID = sqlite3_last_insert_rowid(conn_.db);

    begin_.run();
    at = nowText();
    sqlite3_stmt* st = insertRecord_.st;
    sqlite3_bind_int64(st, 1, rawID);
    sqlite3_bind_text(st, 2, imei.data(), static_cast<int>(imei.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, r.TS);
    sqlite3_bind_text(st, 4, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 5, *r.Lat);
    sqlite3_bind_double(st, 6, *r.Lon);
    sqlite3_bind_double(st, 7, *r.Alt);
    sqlite3_bind_double(st, 8, *r.Angle);
    sqlite3_bind_double(st, 9, *r.Speed);
    sqlite3_bind_int64(st, 10, *r.Sats);
    sqlite3_bind_int64(st, 11, *r.Event);
    sqlite3_bind_int64(st, 12, *r.Priority);
    insertRecord_.run();
    const sqlite3_int64 recordID = sqlite3_last_insert_rowid(conn_.db);
    for (const auto& [key, value] : r.IO) {
      sqlite3_bind_int64(insertIO_.st, 1, recordID);
      sqlite3_bind_text(insertIO_.st, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insertIO_.st, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      insertIO_.run();
    }
    commit_.run();

    sqlite3_bind_int64(markParsed_.st, 1, rawID);
    markParsed_.run();
  }

  void exec(const char* sql) { conn_.exec(sql); }

 private:
  SQLite conn_;
  Stmt insertRaw_, markParsed_, begin_, commit_, insertRecord_, insertIO_;
};

void storePublish(Store& store, const std::string& imei, const Record& r) {
  auto id = store.SaveRaw(imei + "/data", imei, writePayload());
  if (!id) throw std::runtime_error("SaveRaw: " + id.error().message);
  if (auto s = store.SaveRecord(*id, imei, r); !s) throw std::runtime_error("SaveRecord: " + s.error().message);
  if (auto s = store.MarkParsed(*id); !s) throw std::runtime_error("MarkParsed: " + s.error().message);
}

std::shared_ptr<Store> openStore(const std::string& path) {
  auto store = rovelog::OpenStore(path);
  if (!store) throw std::runtime_error("OpenStore: " + store.error().message);
  return *store;
}

std::int64_t countRows(const std::string& path, const char* table) {
  SQLite conn(path);
  Stmt st(conn.db, std::string("SELECT COUNT(*) FROM ") + table);
  check(sqlite3_step(st.st), conn.db, "count");
  return sqlite3_column_int64(st.st, 0);
}

void writePath() {
  TempDir dir;
  const std::string storePath = dir.file("store.db");
  const std::string rawPath = dir.file("raw.db");
  auto store = openStore(storePath);
  store->Close().value();  // the raw loop needs the same schema
  std::filesystem::copy_file(storePath, rawPath);
  store = openStore(storePath);
  RawWriter raw(rawPath);

  // Publishes of the store and of the raw loop alternate one by one, and
  // which of the two goes first alternates too, so that the disk's changing
  // pace (both sides wait for a flush at every commit) meets both alike. Each
  // round sums the time of its publishes per side and gives a ratio of its own.
  std::int64_t n = 0;
  std::vector<double> storeRates, rawRates, pairRatios, threadRates;
  for (int round = 0; round < kWriteRounds; ++round) {
    double storeSeconds = 0, rawSeconds = 0;
    for (int i = 0; i < kPublishesPerRound; ++i) {
      // Both sides write the same device's publish.
      const std::string imei = writeIMEI(static_cast<std::int64_t>(round) * kPublishesPerRound + i);
      const auto storeOne = [&] { storeSeconds += secondsOf([&] { storePublish(*store, imei, sampleRecord(n++)); }); };
      const auto rawOne = [&] { rawSeconds += secondsOf([&] { raw.publish(imei, sampleRecord(n++)); }); };
      if ((round + i) % 2 == 0) {
        storeOne();
        rawOne();
      } else {
        rawOne();
        storeOne();
      }
    }
    storeRates.push_back(kPublishesPerRound / storeSeconds);
    rawRates.push_back(kPublishesPerRound / rawSeconds);
    pairRatios.push_back(rawSeconds / storeSeconds);
  }
  // The threaded rounds afterwards, compared with the single-thread median.
  for (int round = 0; round < kWriteRounds; ++round)
    threadRates.push_back(kPublishesPerRound / secondsOf([&] {
                            std::vector<std::thread> threads;
                            std::atomic<int> next{0};
                            for (int t = 0; t < kThreads; ++t)
                              threads.emplace_back([&, t] {
                                const std::string imei = "35000000000010" + std::to_string(t);
                                while (next.fetch_add(1) < kPublishesPerRound) storePublish(*store, imei, sampleRecord(t));
                              });
                            for (auto& th : threads) th.join();
                          }));
  const double storeRate = median(storeRates), rawRate = median(rawRates), threadRate = median(threadRates);
  const auto [lowest, highest] = std::minmax_element(pairRatios.begin(), pairRatios.end());
  std::printf("write path, publishes/s (median of %d rounds of %d, the two sides alternating publish by publish; "
              "SaveRaw + SaveRecord with %d IO + MarkParsed)\n",
              kWriteRounds, kPublishesPerRound, writeIOValues());
  std::printf("  store, 1 thread     %10.1f\n", storeRate);
  std::printf("  raw sqlite3 loop    %10.1f\n", rawRate);
  std::printf("  ratio store/raw     %10.3f   (of the medians; target >= 0.95)\n", storeRate / rawRate);
  std::printf("  ratio per round     %10.3f   (median; lowest %.3f, highest %.3f)\n", median(pairRatios), *lowest,
              *highest);
  std::printf("  store, %d threads    %10.1f\n", kThreads, threadRate);
  std::printf("  ratio %d threads/1   %10.3f   (target >= 0.90)\n", kThreads, threadRate / storeRate);

  const std::int64_t publishes = 2LL * kWriteRounds * kPublishesPerRound;
  const std::int64_t stored = countRows(storePath, "raw_messages");
  const std::int64_t records = countRows(storePath, "records");
  const std::int64_t io = countRows(storePath, "record_io");
  std::printf("  rows after the run  raw %lld, records %lld, io %lld (expected %lld, %lld, %lld)%s\n\n",
              static_cast<long long>(stored), static_cast<long long>(records), static_cast<long long>(io),
              static_cast<long long>(publishes), static_cast<long long>(publishes),
              static_cast<long long>(publishes * writeIOValues()),
              stored == publishes && records == publishes && io == publishes * writeIOValues() ? "" : "  LOSS");
  std::fflush(stdout);
}

// The raw loop alone over a stretch as long as a broker's run, timed as a
// whole as the load generator times that run: on a machine whose pace changes
// from second to second, a median of short rounds would stand for its good
// moments only, and the run meets the bad ones too.
void ceilingPath() {
  std::optional<TempDir> dir;
  std::string rawPath;
  if (const char* kept = std::getenv("ROVELOG_BENCH_CEILING_DB"); kept && *kept) {
    rawPath = kept;
  } else {
    rawPath = dir.emplace().file("raw.db");
  }
  openStore(rawPath)->Close().value();  // the store's schema, where it is missing
  std::int64_t publishes = 20000;
  if (const char* text = std::getenv("ROVELOG_BENCH_CEILING_PUBLISHES")) publishes = std::atoll(text);
  if (publishes < 1) throw std::runtime_error("ROVELOG_BENCH_CEILING_PUBLISHES must be at least 1");
  std::int64_t before = countRows(rawPath, "raw_messages");
  if (const char* text = std::getenv("ROVELOG_BENCH_CEILING_FILL_TO"); text && std::atoll(text) > before) {
    const std::int64_t fill = std::atoll(text) - before;
    RawWriter raw(rawPath);
    raw.exec("PRAGMA synchronous=OFF");
    for (std::int64_t n = 0; n < fill; ++n) raw.publish(writeIMEI(n), sampleRecord(n));
    before += fill;
  }
  double seconds = 0;
  {
    RawWriter raw(rawPath);
    seconds = secondsOf([&] {
      for (std::int64_t n = 0; n < publishes; ++n) raw.publish(writeIMEI(n), sampleRecord(n));
    });
  }
  const std::int64_t stored = countRows(rawPath, "raw_messages") - before;
  std::printf("raw loop alone, %lld publishes (%d IO values) in %.2f s, into a database of %lld before\n",
              static_cast<long long>(publishes), writeIOValues(), seconds, static_cast<long long>(before));
  std::printf("  raw sqlite3 loop    %10.1f\n", static_cast<double>(publishes) / seconds);
  if (stored != publishes)
    throw std::runtime_error("the loop stored " + std::to_string(stored) + " of " + std::to_string(publishes));
}

// 1,000,000 messages from 500 IMEIs, each with one record of 15 IO values,
// written in one transaction with the raw API.
void generate(const std::string& path, std::int64_t messages) {
  openStore(path)->Close().value();
  SQLite conn(path);
  conn.exec("PRAGMA synchronous=OFF; BEGIN");
  Stmt raw(conn.db, "INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) VALUES (?, ?, ?, ?, ?, 1)");
  Stmt rec(conn.db,
           "INSERT INTO records (id, raw_id, imei, ts, received_at, lat, lon, alt, angle, speed, sats, event_id, priority) "
           "VALUES (?, ?, ?, ?, ?, 52.5, 13.4, 34, 270, 48, 11, 0, 0)");
  Stmt io(conn.db, "INSERT INTO record_io (record_id, io_key, value) VALUES (?, ?, ?)");
  const std::string at = "2024-05-01T10:00:00.123456789Z";
  std::vector<std::string> keys;
  for (int k = 0; k < kIOValues; ++k) keys.push_back(std::to_string(1 + k * 17));
  for (std::int64_t id = 1; id <= messages; ++id) {
    const std::string imei = std::to_string(350000000000000LL + id % kReadIMEIs);
    const std::string topic = imei + "/data";
    sqlite3_bind_int64(raw.st, 1, id);
    sqlite3_bind_text(raw.st, 2, at.data(), static_cast<int>(at.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw.st, 3, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw.st, 4, imei.data(), static_cast<int>(imei.size()), SQLITE_STATIC);
    sqlite3_bind_blob(raw.st, 5, kPayload.data(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
    raw.run();
    sqlite3_bind_int64(rec.st, 1, id);
    sqlite3_bind_int64(rec.st, 2, id);
    sqlite3_bind_text(rec.st, 3, imei.data(), static_cast<int>(imei.size()), SQLITE_STATIC);
    sqlite3_bind_int64(rec.st, 4, 1'714'557'600'000 + id * 1000);
    sqlite3_bind_text(rec.st, 5, at.data(), static_cast<int>(at.size()), SQLITE_STATIC);
    rec.run();
    for (int k = 0; k < kIOValues; ++k) {
      const std::string value = std::to_string(id * 7 + k);
      sqlite3_bind_int64(io.st, 1, id);
      sqlite3_bind_text(io.st, 2, keys[k].data(), static_cast<int>(keys[k].size()), SQLITE_STATIC);
      sqlite3_bind_text(io.st, 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      io.run();
    }
  }
  conn.exec("COMMIT");
}

struct ReadCase {
  const char* name;
  std::function<bool(Store&)> read;
};

std::vector<ReadCase> readCases(const std::string& oneIMEI) {
  return {
      {"CountMessages all", [](Store& s) { return s.CountMessages("").has_value(); }},
      {"RecentMessages all, 200", [](Store& s) { return s.RecentMessages("", kPageLimit, 0).has_value(); }},
      {"KnownIMEIs", [](Store& s) { return s.KnownIMEIs().has_value(); }},
      {"CountMessages 1 IMEI", [oneIMEI](Store& s) { return s.CountMessages(oneIMEI).has_value(); }},
      {"RecentMessages 1 IMEI, 200", [oneIMEI](Store& s) { return s.RecentMessages(oneIMEI, kPageLimit, 0).has_value(); }},
      {"RecentRecords 1000", [](Store& s) { return s.RecentRecords(kDumpCount).has_value(); }},
  };
}

double timeRead(Store& store, const ReadCase& c, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i)
    ms.push_back(1000 * secondsOf([&] {
                   if (!c.read(store)) throw std::runtime_error(std::string(c.name) + " failed");
                 }));
  return median(ms);
}

void readPath() {
  std::int64_t messages = kReadMessages;
  if (const char* n = std::getenv("ROVELOG_BENCH_MESSAGES")) messages = std::atoll(n);
  TempDir dir;
  const std::string path = dir.file("read.db");
  const double genSeconds = secondsOf([&] { generate(path, messages); });
  std::printf("read path on %lld messages from %d IMEIs, 1 record with %d IO values each (generated in %.0f s)\n",
              static_cast<long long>(messages), kReadIMEIs, kIOValues, genSeconds);

  auto store = openStore(path);
  const auto cases = readCases("350000000000007");
  std::vector<double> with;
  for (const ReadCase& c : cases) with.push_back(timeRead(*store, c, kReadRounds));

  // Without the look-up indexes, as the database was before they existed:
  // one run each, since the page then scans whole tables.
  {
    SQLite peer(path);
    peer.exec("DROP INDEX idx_records_raw_id; DROP INDEX idx_raw_messages_imei;");
  }
  std::vector<double> without;
  for (const ReadCase& c : cases) without.push_back(timeRead(*store, c, 1));

  std::printf("  %-28s %14s %16s\n", "read", "indexed ms", "without ms");
  for (std::size_t i = 0; i < cases.size(); ++i)
    std::printf("  %-28s %14.2f %16.2f%s\n", cases[i].name, with[i], without[i], with[i] < 50 ? "" : "  (over 50 ms)");
  std::printf("  (indexed: median of %d runs; target < 50 ms each)\n\n", kReadRounds);
  std::fflush(stdout);
}

// Google Benchmark's own loop for the per-call cost of the time stamp text,
// which every write forms.
void BM_FormatTimestamp(benchmark::State& state) {
  const auto t = rovelog::UtcTime::now();
  for (auto _ : state) benchmark::DoNotOptimize(rovelog::formatTimestamp(t));
}
BENCHMARK(BM_FormatTimestamp);

}  // namespace

int main(int argc, char** argv) {
  // The library settings rovelog itself runs with, for the store and the loop alike.
  rovelog::sqlite::configureLibrary();
  benchmark::Initialize(&argc, argv);
  const char* only = std::getenv("ROVELOG_BENCH_ONLY");
  const std::string part = only ? only : "";
  try {
    if (part.empty() || part == "write") writePath();
    if (part.empty() || part == "read") readPath();
    if (part == "ceiling") ceilingPath();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
