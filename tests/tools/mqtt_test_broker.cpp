// A bare broker for tests that drive it from outside (the differential tests
// against mosquitto): the library with the allow-all authenticator, or with
// every login refused, on a loopback port. Prints "port <n>" once it serves and
// runs until its standard input closes or it gets SIGTERM/SIGINT.
//
//   mqtt_test_broker [--port N] [--refuse-all] [--max-message-expiry SECONDS]
//                    [--housekeeping-ms MILLISECONDS]
//
// The last two shorten the broker's message expiry cap and housekeeping
// interval, so that tests need not wait a day or a second.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "base/logger.hpp"
#include "mqtt/broker.hpp"

namespace {

class RefuseAll : public mqtt::Hook {
 public:
  std::string_view id() const override { return "refuse-all"; }
  bool provides(mqtt::HookEvent e) const override { return e == mqtt::HookEvent::ConnectAuthenticate; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string port = "0";
  bool refuse = false;
  mqtt::BrokerOptions options;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
      port = argv[++i];
    } else if (std::strcmp(argv[i], "--refuse-all") == 0) {
      refuse = true;
    } else if (std::strcmp(argv[i], "--max-message-expiry") == 0 && hasValue) {
      options.maxMessageExpiry = std::chrono::seconds(std::stoul(argv[++i]));
    } else if (std::strcmp(argv[i], "--housekeeping-ms") == 0 && hasValue) {
      options.housekeepingInterval = std::chrono::milliseconds(std::stoul(argv[++i]));
    } else if (std::strcmp(argv[i], "--threads") == 0 && hasValue) {
      options.ioThreads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else {
      std::cerr << "usage: mqtt_test_broker [--port N] [--refuse-all] [--max-message-expiry S] [--housekeeping-ms MS]"
                   " [--threads N]\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  base::Logger log;
  mqtt::Broker broker(log, options);
  std::shared_ptr<mqtt::Hook> hook;
  if (refuse) {
    hook = std::make_shared<RefuseAll>();
  } else {
    hook = std::make_shared<mqtt::AllowAllHook>();
  }
  if (auto status = broker.addHook(hook); !status) {
    std::cerr << status.error().message << "\n";
    return 1;
  }
  if (auto status = broker.addListener("tcp", "127.0.0.1:" + port); !status) {
    std::cerr << status.error().message << "\n";
    return 1;
  }
  if (auto status = broker.serve(); !status) {
    std::cerr << status.error().message << "\n";
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(broker.boundPort("tcp")));
  std::fflush(stdout);

  // Wait for a signal or the end of standard input, whichever comes first.
  for (;;) {
    timespec tick{0, 100'000'000};
    siginfo_t info;
    if (sigtimedwait(&signals, &info, &tick) > 0) break;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  broker.close();
  return 0;
}
