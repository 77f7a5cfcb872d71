#pragma once

// The viewer's TLS context under HTTPS. A new certificate (an ACME client
// renews it, the operator sends SIGHUP) replaces it for new connections;
// those open keep the context they began with.

#include <memory>
#include <mutex>

#include <boost/asio/ssl/context.hpp>

namespace rovelog {

class WebTLS {
 public:
  using Context = boost::asio::ssl::context;

  explicit WebTLS(std::shared_ptr<Context> context) : context_(std::move(context)) {}

  std::shared_ptr<Context> current() const {
    std::lock_guard lock(mutex_);
    return context_;
  }

  void replace(std::shared_ptr<Context> context) {
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Context> context_;
};

}  // namespace rovelog
