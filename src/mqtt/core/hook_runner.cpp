#include "mqtt/core/hook_runner.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "base/net/run_blocking.hpp"

namespace mqtt {

namespace {

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

HookRunner::HookRunner(boost::asio::io_context& ioc, base::Logger& log, unsigned threads)
    : log_(log),
      handBack_(ioc),
      // Blocking hooks (a store waiting for its disk) get more threads than
      // there are cores, so one slow call does not hold up every client.
      pool_(threads ? threads : 4 * cores()) {}

HookRunner::~HookRunner() { stop(); }

base::Status HookRunner::add(std::shared_ptr<Hook> hook) {
  if (!hook) return base::fail("Hook fehlt");
  if (auto status = hook->init(); !status) {
    return base::fail(base::Error::wrap("Hook " + std::string(hook->id()) + ": " + status.error().message,
                                        status.error()));
  }
  std::string id(hook->id());
  chain_.add(std::move(hook));
  log_.info("Hook hinzugefügt", {{"hook", id}});
  return {};
}

boost::asio::awaitable<bool> HookRunner::authenticate(const ClientInfo* client, const Connect& connect) {
  return base::net::runBlocking(poolExecutor_, handBack_,
                                [this, client, &connect] { return chain_.authenticate(*client, connect); });
}

boost::asio::awaitable<base::Result<Publish>> HookRunner::publish(const ClientInfo* client, Publish& publish) {
  const auto& where = chain_.publishExecutor() ? *chain_.publishExecutor() : poolExecutor_;
  return base::net::runBlocking(where, handBack_,
                                [this, client, &publish] { return chain_.publish(*client, std::move(publish)); });
}

void HookRunner::stop() {
  if (stopped_.exchange(true)) return;
  pool_.join();
  chain_.stopAll();
}

}  // namespace mqtt
