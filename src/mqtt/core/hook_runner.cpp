#include "mqtt/core/hook_runner.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  if (chain_.publishBatching()) {
    // As runBlocking: the initiation captures references only.
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(base::Result<Publish>)>(
        [this, client, &publish](auto handler) { enqueue(Queued{client, &publish, std::move(handler)}); },
        boost::asio::use_awaitable);
  }
  const auto& where = chain_.publishExecutor() ? *chain_.publishExecutor() : poolExecutor_;
  return base::net::runBlocking(where, handBack_,
                                [this, client, &publish] { return chain_.publish(*client, std::move(publish)); });
}

// The queued publishes do not count as work waiting to start for the hand
// back (HandBack::workQueued): its holding back of results is for many
// single results that one wake-up can carry together, which a batch's one
// hand-back does already; held back behind a queue that stays long during
// a catch-up, a batch's acknowledgements (and the logins' answers) would
// wait for several batches more.
void HookRunner::enqueue(Queued queued) {
  bool send = false;
  {
    const std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(queued));
    send = !std::exchange(draining_, true);
  }
  if (send) boost::asio::post(*chain_.publishExecutor(), [this] { drain(); });
}

void HookRunner::drain() {
  const PublishBatching& bounds = *chain_.publishBatching();
  std::vector<Queued> batch;
  {
    const std::lock_guard lock(queueMutex_);
    std::size_t bytes = 0;
    while (!queue_.empty() && batch.size() < std::max<std::size_t>(bounds.maxPublishes, 1)) {
      const Publish& next = *queue_.front().publish;
      const std::size_t size = next.topic.size() + next.payload.size();
      if (!batch.empty() && bytes + size > bounds.maxBytes) break;
      bytes += size;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (batch.empty()) {
      draining_ = false;
      return;
    }
  }
  base::LogHold hold;
  std::vector<PublishCall> calls;
  calls.reserve(batch.size());
  for (Queued& queued : batch) calls.push_back(PublishCall{queued.client, std::move(*queued.publish), {}});
  chain_.publishBatch(calls);
  handBack_.post([batch = std::move(batch), calls = std::move(calls), lines = hold.release()]() mutable {
    lines.write();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto executor = boost::asio::get_associated_executor(batch[i].handler);
      boost::asio::dispatch(executor, [handler = std::move(batch[i].handler),
                                       result = std::move(calls[i].result)]() mutable {
        std::move(handler)(std::move(result));
      });
    }
  });
  {
    const std::lock_guard lock(queueMutex_);
    if (queue_.empty()) {
      draining_ = false;
      return;
    }
  }
  boost::asio::post(*chain_.publishExecutor(), [this] { drain(); });
}

void HookRunner::stop() {
  if (stopped_.exchange(true)) return;
  pool_.join();
  chain_.stopAll();
}

}  // namespace mqtt
