#pragma once

// Who may look at the web viewer: as soon as one account exists, every view
// needs a login, either a session (a random token in a cookie, stored only as
// its hash) or an account's name and password with each request (HTTP Basic,
// for scripts and Prometheus). Failed attempts are throttled per address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "access/login_throttle.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/metrics_text.hpp"

namespace rovelog {
class Store;
}

namespace rovelog::access {

// A session ends after this long without a request.
inline constexpr auto kSessionIdleLimit = std::chrono::hours(12);
// A session's last use is written at most this often, so that a page with
// many requests does not write the database for each one.
inline constexpr auto kSessionTouchInterval = std::chrono::minutes(1);
// Whether accounts exist is read again after this long: an account that
// `rovelog user add` creates beside a running serve counts at once after it.
inline constexpr auto kAccountsCheckInterval = std::chrono::seconds(1);
// Names and passwords of HTTP Basic requests checked recently, so that a
// scraper does not cost a password hash on every request; each entry is
// checked against the account's stored hash on every use.
inline constexpr std::size_t kMaxRememberedCredentials = 64;
inline constexpr auto kRememberCredentials = std::chrono::minutes(5);
// The token's length as the cookie carries it (32 random bytes, base64url).
inline constexpr std::size_t kSessionTokenLength = 43;

struct Viewer {
  std::string name;
  std::string role;
};

enum class LoginOutcome { LoggedIn, Rejected, Throttled };

struct LoginResult {
  LoginOutcome outcome = LoginOutcome::Rejected;
  Viewer viewer;      // for LoggedIn
  std::string token;  // for LoggedIn with a new session
};

struct AccessCounters {
  std::uint64_t logins = 0;            // successful checks of name and password
  std::uint64_t failures = 0;          // wrong name or password
  std::uint64_t refused = 0;           // attempts refused while their address was locked
  std::uint64_t lockedAddresses = 0;   // times an address was locked
};

class ViewerAccess {
 public:
  using UnixMillis = std::function<std::int64_t()>;
  using SteadyNow = std::function<LoginThrottle::Clock::time_point()>;

  ViewerAccess(Store& store, base::Logger& log, UnixMillis unixNow = {}, SteadyNow steadyNow = {});

  // Whether the viewer needs a login: at least one account exists.
  base::Result<bool> loginRequired();

  // The viewer of the session whose token a cookie carries; nullopt when
  // there is no such session or it has ended.
  base::Result<std::optional<Viewer>> viewerOfSession(std::string_view token);

  // Checks `name` and `password` for a client at `address`. With
  // `startSession` a successful check opens a session and returns its token.
  // A wrong name costs the time of a wrong password. While `address` is
  // locked nothing is checked.
  base::Result<LoginResult> logIn(std::string_view name, std::string_view password, std::string_view address,
                                  bool startSession);

  // Ends the session of `token`; an unknown token is no error.
  base::Status logOut(std::string_view token);

  AccessCounters counters() const;
  // HTTP Basic credentials remembered at this moment (for tests).
  std::size_t rememberedCredentials() const;
  // The counters as metrics families (logins, failures, refused, locks).
  void writeMetrics(base::MetricsText& out) const;

 private:
  struct Remembered {
    std::string passwordHash;  // the stored hash the credentials were checked against
    std::chrono::steady_clock::time_point checkedAt;
    std::list<std::string>::iterator age;
  };

  base::Result<std::optional<Viewer>> rememberedViewer(const std::string& key, std::string_view name);
  void remember(const std::string& key, const std::string& passwordHash);
  LoginResult refuse();

  Store& store_;
  base::Logger& log_;
  UnixMillis unixNow_;
  SteadyNow steadyNow_;
  LoginThrottle throttle_;

  mutable std::mutex mutex_;
  std::optional<bool> hasAccounts_;
  std::chrono::steady_clock::time_point accountsCheckedAt_{};
  std::unordered_map<std::string, Remembered> remembered_;
  std::list<std::string> rememberedAge_;  // keys, oldest first
  AccessCounters counters_;
};

}  // namespace rovelog::access
