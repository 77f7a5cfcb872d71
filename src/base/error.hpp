#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace base {

// An error as the user reads it: one message, built where the context is known.
// A wrapping error keeps the error it wraps reachable as its cause, so callers
// can still test what went wrong underneath (for example an SQLite result code).
struct Error {
  std::string message;
  std::string domain;  // where a code comes from: "errno", "sqlite", "json", "ssl", ...
  int code = 0;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string dom, int c)
      : message(std::move(msg)), domain(std::move(dom)), code(c) {}

  // New error whose message is `text` and whose cause is `inner`.
  static Error wrap(std::string text, Error inner) {
    Error outer(std::move(text));
    outer.cause = std::make_shared<const Error>(std::move(inner));
    return outer;
  }

  // The innermost error of the cause chain (this one when there is no cause).
  const Error& root() const {
    const Error* e = this;
    while (e->cause) e = e->cause.get();
    return *e;
  }

  // True when this error or one of its causes comes from `dom` with `c`.
  bool is(std::string_view dom, int c) const {
    for (const Error* e = this; e; e = e->cause.get())
      if (e->domain == dom && e->code == c) return true;
    return false;
  }
};

// An error from errno, with the system's message text.
Error errnoError(int err);
// The same, prefixed as "<what>: <system message>" (the way file errors read).
Error errnoError(int err, std::string_view what);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

}  // namespace base
