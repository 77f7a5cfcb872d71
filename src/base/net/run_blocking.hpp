#pragma once

// Runs blocking work (hooks, store reads) on an executor of its own (a thread
// pool, or a thread a hook names) and resumes the awaiting coroutine on its
// own executor, so network threads never block.

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.hpp"
#include "base/net/hand_back.hpp"

namespace base::net {

// Not a coroutine itself, and callers pass an executor they hold and work
// that captures only references: g++ 12 may destroy temporaries with
// non-trivial destructors twice when they appear in a co_await expression.
// An exception thrown by `work` ends the process (it escapes the pool's
// thread), so work that can throw catches inside.
template <class Executor, class Work>
auto runBlocking(const Executor& where, Work work) {
  using Result = std::invoke_result_t<Work&>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      [where](auto handler, Work work) {
        boost::asio::post(where, [handler = std::move(handler), work = std::move(work)]() mutable {
          Result result = work();
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

// The same, for work whose results come back often and from threads that are
// busy: the result goes back through `back` (see hand_back.hpp), whose
// io_context the awaiting coroutine's executor must belong to. What the work
// logs goes back with it and is written there, before the coroutine goes on:
// the busy thread spends nothing on writing log lines, and they still come
// out ahead of whatever the coroutine does with the result.
template <class Executor, class Work>
auto runBlocking(const Executor& where, HandBack& back, Work work) {
  using Result = std::invoke_result_t<Work&>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      [where, &back](auto handler, Work work) {
        back.workQueued();
        boost::asio::post(where, [&back, handler = std::move(handler), work = std::move(work)]() mutable {
          back.workStarted();
          base::LogHold hold;
          Result result = work();
          back.post([handler = std::move(handler), result = std::move(result), lines = hold.release()]() mutable {
            lines.write();
            // Runs at once when the coroutine's strand is free, as it mostly is.
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

template <class Work>
auto runBlocking(boost::asio::thread_pool& pool, Work work) {
  return runBlocking(pool.get_executor(), std::move(work));
}

}  // namespace base::net
