#pragma once

// Runs the hooks where they may block: the login hooks on a pool of threads
// for blocking work, the publish hooks there or where they asked to run, and
// hands their results back to the network thread that waits for them.

#include <atomic>
#include <memory>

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
  // packet is moved in, and what the hooks return comes back.
  boost::asio::awaitable<base::Result<Publish>> publish(const ClientInfo* client, Publish& publish);

  // Waits for the work in progress and stops every hook; once.
  void stop();

 private:
  base::Logger& log_;
  // Declared before the pool, whose work hands results back through it.
  base::net::HandBack handBack_;
  boost::asio::thread_pool pool_;
  HookChain chain_;
  std::atomic<bool> stopped_{false};
  const boost::asio::any_io_executor poolExecutor_ = pool_.get_executor();
};

}  // namespace mqtt
