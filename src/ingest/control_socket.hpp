#pragma once

// The local way into a running serve for `rovelog command`: a Unix domain
// socket (never a network port), mode 0600, that takes connections of the
// user serve runs as only (SO_PEERCRED). Each connection sends one request
// line and gets one answer line, both JSON objects:
//   -> {"imei":"…","text":"…","wait":60}
//   <- {"id":7,"state":"beantwortet","answer":"…"}  or  {"error":"…"}
// The answer comes once the command is answered or `wait` seconds have
// passed (at most kMaxControlWaitSeconds).

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/logger.hpp"

namespace rovelog {

class CommandService;

inline constexpr std::size_t kMaxControlRequestBytes = 4096;
inline constexpr int kMaxControlClients = 8;
inline constexpr int kMaxControlWaitSeconds = 3600;

class ControlSocket {
 public:
  // Listens at `path` (its folder made, mode 0700, where missing): a socket
  // left there by a serve that ended is replaced; one a running serve
  // answers at is an error.
  static base::Result<std::unique_ptr<ControlSocket>> open(const std::string& path, CommandService& commands,
                                                            base::Logger& log);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Stops taking connections, ends those open (their waits end at once)
  // and removes the socket file. Idempotent.
  void stop();

  struct State;

 private:
  explicit ControlSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace rovelog
