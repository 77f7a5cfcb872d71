#pragma once

// A fixed number of connections to one PostgreSQL database, lent out one
// caller at a time. Connections are made when first needed; one whose server
// went away is connected anew when it is next lent, so that the store works
// again by itself once the server is back.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/postgres/pg_connection.hpp"

namespace rovelog::pg {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string uri, int size);

  // A connection lent out; goes back to the pool when it ends, out of any
  // transaction the borrower left open.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    // Assigning over a lease would end its connection without giving it back.
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Waits for a connection; fails when the pool is closed or the server
  // cannot be reached.
  base::Result<Lease> acquire();
  // The same, giving up at `deadline` (nullopt).
  std::optional<base::Result<Lease>> acquireUntil(std::chrono::steady_clock::time_point deadline);

  // Ends every connection not lent out; later acquires fail, lent ones end
  // when they come back. Closing twice is no error.
  void close();
  int waiting() const;

 private:
  base::Result<Lease> take(std::unique_lock<std::mutex>& lock);
  void giveBack(std::unique_ptr<Connection> conn);

  const std::string uri_;
  const int size_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int made_ = 0;  // connections that exist or are being made
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace rovelog::pg
