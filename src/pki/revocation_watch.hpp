#pragma once

// Keeps the revocation list that the TLS listener checks against in step
// with crl.pem while serve runs: the file's status is looked at every few
// seconds, and a changed file is read, checked against the CA and put in
// force for the handshakes that follow. A file that does not read, does not
// verify, is not in force by its dates or is older than the list in force
// (a lower CRL number) leaves that list in force; so does a removed file, as
// a revocation must not be undone by a file that went missing.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "pki/ossl.hpp"
#include "pki/revocation_list.hpp"
#include "pki/server_tls.hpp"

namespace rovelog {

class RevocationWatch {
 public:
  // How often the file's status is looked at.
  static constexpr std::chrono::seconds kPollInterval{2};

  // Called on the watch's thread with each list it has just put in force.
  using InForce = std::function<void(const RevocationList&)>;

  // `cas`: the CA certificates a list must come from.
  RevocationWatch(std::string path, std::vector<X509Ptr> cas, std::shared_ptr<ClientRevocation> into,
                  base::Logger& log);
  // Stops the polling and waits for it.
  ~RevocationWatch();
  RevocationWatch(const RevocationWatch&) = delete;
  RevocationWatch& operator=(const RevocationWatch&) = delete;

  // Reads the file once, before the broker serves: no file puts no list in
  // force, a list that is not fit to be is an error.
  base::Status loadInitial();
  // Begins the polling on a thread of its own.
  void start(InForce inForce);

 private:
  // What tells that the file changed: a rename brings another inode, a
  // rewrite another size or change time.
  struct Stamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const Stamp&) const = default;
  };

  Stamp stampNow() const;
  // The list in the file if it may replace the one in force, else why not.
  base::Result<std::shared_ptr<const RevocationList>> readFit() const;
  void run();
  void poll();

  const std::string path_;
  const std::vector<X509Ptr> cas_;
  const std::shared_ptr<ClientRevocation> into_;
  base::Logger& log_;
  InForce inForce_;
  Stamp seen_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rovelog
