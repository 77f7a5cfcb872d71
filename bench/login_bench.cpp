// What a login costs on a real SQLite store: the form's login (Argon2id plus
// the session row), a wrong password, an attempt refused while its address
// is locked (no hash: it must cost a tiny fraction of a wrong password), a
// request with a session cookie, and HTTP Basic once its check is remembered.
// The figures to compare are the times per call side by side.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "access/password.hpp"
#include "access/viewer_access.hpp"
#include "base/logger.hpp"
#include "store/store.hpp"

namespace {

using namespace rovelog;

constexpr std::string_view kPassword = "Kennwort-1234";

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("rovelog-login-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    store = OpenStore((dir / "login.db").string()).value();
    const auto hash = access::hashPassword(kPassword).value();
    (void)store->AddAccount(Account{"anna", "viewer", hash, 0});
    access = std::make_unique<access::ViewerAccess>(*store, log);
  }
  ~Fixture() {
    access.reset();
    (void)store->Close();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  base::Logger log{[](std::string_view) {}};
  std::shared_ptr<Store> store;
  std::unique_ptr<access::ViewerAccess> access;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FormLoginAccepted(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto result = f.access->logIn("anna", kPassword, "192.0.2.1", true);
    if (!result || result->outcome != access::LoginOutcome::LoggedIn) state.SkipWithError("login failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WrongPassword(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t n = 0;
  for (auto _ : state) {
    // A fresh address each time, so that the throttle never steps in.
    auto result = f.access->logIn("anna", "falsches-Kennwort", "10.1." + std::to_string(n++), true);
    if (!result || result->outcome != access::LoginOutcome::Rejected) state.SkipWithError("not rejected");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RefusedWhileLocked(benchmark::State& state) {
  auto& f = fixture();
  for (int i = 0; i < access::LoginThrottle::kMaxFailures; ++i)
    (void)f.access->logIn("anna", "falsches-Kennwort", "198.51.100.1", true);
  for (auto _ : state) {
    auto result = f.access->logIn("anna", kPassword, "198.51.100.1", true);
    if (!result || result->outcome != access::LoginOutcome::Throttled) state.SkipWithError("not refused");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SessionCookie(benchmark::State& state) {
  auto& f = fixture();
  const std::string token = f.access->logIn("anna", kPassword, "192.0.2.2", true).value().token;
  for (auto _ : state) {
    auto viewer = f.access->viewerOfSession(token);
    if (!viewer || !*viewer) state.SkipWithError("no session");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BasicRemembered(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto result = f.access->logIn("anna", kPassword, "127.0.0.1", false);
    if (!result || result->outcome != access::LoginOutcome::LoggedIn) state.SkipWithError("login failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FormLoginAccepted)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WrongPassword)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RefusedWhileLocked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionCookie)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BasicRemembered)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
