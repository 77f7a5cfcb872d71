#include "base/net/hand_back.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

namespace base::net {

namespace {

int makeEventFd() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

HandBack::HandBack(boost::asio::io_context& io) : event_(io) {
  const int fd = makeEventFd();
  boost::system::error_code ec;
  event_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "eventfd");
  }
  awaitSignal();
}

HandBack::~HandBack() = default;

void HandBack::push(std::unique_ptr<Runnable> task) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (signalled_) return;
    // Work still waiting to start hands back a result later, which signals
    // or holds in its turn.
    if (waiting_.load(std::memory_order_relaxed) >= kWaitingToHold && queue_.size() < kMaxHeld) return;
    signalled_ = true;
  }
  // Only fails when the counter would overflow, which a signal that is read
  // before the next one is sent cannot make happen.
  const std::uint64_t one = 1;
  static_cast<void>(::write(event_.native_handle(), &one, sizeof one));
}

void HandBack::awaitSignal() {
  // A read, not a wait for readiness: the reactor tries it at once, so a
  // signal sent before this call is not missed.
  event_.async_read_some(boost::asio::buffer(&signals_, sizeof signals_),
                         [this](const boost::system::error_code& ec, std::size_t) {
                           // Aborted when the descriptor closes; an eventfd read fails
                           // in no other way.
                           if (ec) return;
                           runQueued();
                           awaitSignal();
                         });
}

void HandBack::runQueued() {
  // The signal is read before the queue is taken: a function queued after the
  // swap finds signalled_ cleared and sends a signal of its own.
  {
    const std::lock_guard lock(mutex_);
    running_.swap(queue_);
    signalled_ = false;
  }
  for (auto& task : running_) task->run();
  running_.clear();
}

}  // namespace base::net
