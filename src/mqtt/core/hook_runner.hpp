#pragma once

// Runs the hooks where they may block: the login hooks on a pool of threads
// for blocking work, the publish hooks there or where they asked to run, and
// hands their results back to the network thread that waits for them.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/net/hand_back.hpp"
#include "mqtt/core/hook_chain.hpp"

namespace mqtt {

class HookRunner {
 public:
  // Results come back to the threads of `ioc`. `threads` sizes the pool; 0
  // picks a default that keeps a few slow hooks from starving the others.
  HookRunner(boost::asio::io_context& ioc, base::Logger& log, unsigned threads);
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  // Only before serving. Calls the hook's init() and, when that succeeds,
  // adds it behind the others.
  base::Status add(std::shared_ptr<Hook> hook);
  const HookChain& chain() const { return chain_; }

  // The login hooks, run on the pool; resumes the caller on its own
  // executor. `client` and `connect` must live until it completes.
  boost::asio::awaitable<bool> authenticate(const ClientInfo* client, const Connect& connect);
  // The publish hooks, run where they asked to run (else the pool); the
  // packet is moved in, and what the hooks return comes back. Where the
  // chain takes batches (HookChain::publishBatching), the publish joins the
  // queue of the batches and comes back with its batch.
  boost::asio::awaitable<base::Result<Publish>> publish(const ClientInfo* client, Publish& publish);

  // Waits for the work in progress and stops every hook; once.
  void stop();

 private:
  // Batches (Hook::publishBatching): instead of posting each publish to the
  // publish executor on its own, publish() puts it into one queue shared by
  // all connections and sends a drain there only when none is on its way;
  // the drain takes what waits, which is what queued while the executor was
  // busy with the batch before. The queue holds at most one publish per
  // publish a connection awaits, as the executor's own queue did before.
  //
  // A publish in the queue of the batches: its packet stays with the
  // awaiting coroutine until its batch takes it.
  struct Queued {
    const ClientInfo* client = nullptr;
    Publish* publish = nullptr;
    boost::asio::any_completion_handler<void(base::Result<Publish>)> handler;
  };
  // Queues a publish; the first one into an empty queue sends a drain to the
  // publish executor.
  void enqueue(Queued queued);
  // On the publish executor: takes what waits, up to the bounds, runs it
  // through the chain as one batch and hands the results back; sends itself
  // again while more waits, so that other work there gets its turn.
  void drain();

  base::Logger& log_;
  // Declared before the pool, whose work hands results back through it.
  base::net::HandBack handBack_;
  boost::asio::thread_pool pool_;
  HookChain chain_;
  std::atomic<bool> stopped_{false};
  const boost::asio::any_io_executor poolExecutor_ = pool_.get_executor();
  std::mutex queueMutex_;
  std::deque<Queued> queue_;  // guarded by queueMutex_
  bool draining_ = false;     // guarded by queueMutex_: a drain is sent or running
};

}  // namespace mqtt
