/*
 * Decides who may use the viewer, by session token or by name and password, with accounts and
 * sessions read from the store on each check. A login passes the throttle first, then the
 * remembered credentials if no session is wanted, and only then the costly password hash. The
 * mutex guards the cached account flag, the remembered credentials and the counters; it is
 * released before every store call, so a slow database doesn't block other requests on it.
 */
#include "access/viewer_access.hpp"

#include <sodium.h>

#include <array>

#include "access/password.hpp"
#include "store/store.hpp"

namespace rovelog::access {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kDigestBytes = crypto_generichash_BYTES;  // 32

std::string hexOf(const unsigned char* bytes, std::size_t n) {
  // sodium_bin2hex also writes a terminating NUL, so 32 bytes need 65 characters of room; pop_back
  // then leaves 64.
  std::string hex(n * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, n);
  hex.pop_back();
  return hex;
}

// The hash under which a session's token is stored.
std::string tokenHash(std::string_view token) {
  std::array<unsigned char, kDigestBytes> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     nullptr, 0);
  return hexOf(digest.data(), digest.size());
}

std::string newToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string text(sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts a NUL, which the resize cuts off: 256 bits at six per character make
  // 43 characters.
  text.resize(kSessionTokenLength);
  return text;
}

// Turns away text newToken could not have made, before it costs a hash and a store lookup.
bool wellFormedToken(std::string_view token) {
  if (token.size() != kSessionTokenLength) return false;
  for (const char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The key of remembered Basic credentials: a keyed hash with a key of this
// process, so that the table holds nothing a password could be read from.
std::string credentialsKey(std::string_view name, std::string_view password) {
  // Made once, on first use; a new process has a new key, which suits a table that lives only in
  // memory.
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  crypto_generichash_state state;
  crypto_generichash_init(&state, key.data(), key.size(), kDigestBytes);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  // Without the separator, name "ab" with password "c" and name "a" with password "bc" would share
  // one key.
  const unsigned char separator = 0;
  crypto_generichash_update(&state, &separator, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  std::array<unsigned char, kDigestBytes> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return hexOf(digest.data(), digest.size());
}

std::int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An empty function selects the real clock. Wall time goes into session rows, which must keep
// their meaning across restarts; steady time measures the throttle and the caches, so setting the
// system clock doesn't disturb them.
ViewerAccess::ViewerAccess(Store& store, base::Logger& log, UnixMillis unixNow, SteadyNow steadyNow)
    : store_(store),
      log_(log),
      unixNow_(unixNow ? std::move(unixNow) : UnixMillis(systemMillis)),
      steadyNow_(steadyNow ? std::move(steadyNow) : SteadyNow([] { return LoginThrottle::Clock::now(); })) {
  // Safe to call again and from several threads; the tokens need its random source.
  if (sodium_init() < 0) log_.error("libsodium konnte nicht initialisiert werden");
}

base::Result<bool> ViewerAccess::loginRequired() {
  const auto now = steadyNow_();
  {
    std::lock_guard lock(mutex_);
    if (hasAccounts_ && now - accountsCheckedAt_ < kAccountsCheckInterval) return *hasAccounts_;
  }
  // Read without the mutex, so several threads may ask the store at once when the cached answer
  // runs out. An error is returned and not cached, and the next call tries again.
  auto has = store_.HasAccounts();
  if (!has) return std::unexpected(has.error());
  std::lock_guard lock(mutex_);
  hasAccounts_ = *has;
  accountsCheckedAt_ = now;
  return *has;
}

base::Result<std::optional<Viewer>> ViewerAccess::viewerOfSession(std::string_view token) {
  if (!wellFormedToken(token)) return std::nullopt;
  const std::string hash = tokenHash(token);
  auto session = store_.LoginSessionByHash(hash);
  if (!session) return std::unexpected(session.error());
  if (!*session) return std::nullopt;
  const std::int64_t now = unixNow_();
  const std::int64_t idleLimit = std::chrono::milliseconds(kSessionIdleLimit).count();
  // Exactly twelve hours, 43,200,000 ms, already counts as ended. The row is removed here, on the
  // first request that finds it too old.
  if (now - (*session)->lastUsedMs >= idleLimit) {
    if (auto removed = store_.RemoveLoginSession(hash); !removed) return std::unexpected(removed.error());
    return std::nullopt;
  }
  auto account = store_.AccountByName((*session)->account);
  if (!account) return std::unexpected(account.error());
  // A session whose account is gone admits nobody, even though its row is still there.
  if (!*account) return std::nullopt;
  // Skipping writes makes the stored time lag: a request 59 seconds after the last write leaves no
  // trace, so a session can end up to a minute early.
  if (now - (*session)->lastUsedMs >= std::chrono::milliseconds(kSessionTouchInterval).count()) {
    if (auto touched = store_.TouchLoginSession(hash, now); !touched) return std::unexpected(touched.error());
  }
  return Viewer{(*account)->name, (*account)->role};
}

LoginResult ViewerAccess::refuse() {
  std::lock_guard lock(mutex_);
  ++counters_.refused;
  return LoginResult{LoginOutcome::Throttled, {}, {}};
}

base::Result<std::optional<Viewer>> ViewerAccess::rememberedViewer(const std::string& key, std::string_view name) {
  std::string checkedHash;
  {
    // The hash is copied out under the lock because another thread may erase the entry during the
    // store lookup.
    std::lock_guard lock(mutex_);
    const auto it = remembered_.find(key);
    if (it == remembered_.end()) return std::nullopt;
    // A hit doesn't renew checkedAt, so even credentials in constant use go through the full
    // password check again after five minutes.
    if (steadyNow_() - it->second.checkedAt >= kRememberCredentials) {
      rememberedAge_.erase(it->second.age);
      remembered_.erase(it);
      return std::nullopt;
    }
    checkedHash = it->second.passwordHash;
  }
  // The account as it is now: a removed account or a changed password
  // ends what was remembered at once.
  auto account = store_.AccountByName(name);
  if (!account) return std::unexpected(account.error());
  if (!*account || (*account)->passwordHash != checkedHash) return std::nullopt;
  return Viewer{(*account)->name, (*account)->role};
}

void ViewerAccess::remember(const std::string& key, const std::string& passwordHash) {
  std::lock_guard lock(mutex_);
  // An entry for this key may exist because its stored hash went stale or a parallel request was
  // faster. Its list node goes first, while the iterator in the entry can still be read.
  if (const auto it = remembered_.find(key); it != remembered_.end()) {
    rememberedAge_.erase(it->second.age);
    remembered_.erase(it);
  }
  if (remembered_.size() >= kMaxRememberedCredentials) {
    // Map and list hold the same keys, so a full map means the list has a front. The front is
    // popped last, since the erase still reads its key.
    remembered_.erase(rememberedAge_.front());
    rememberedAge_.pop_front();
  }
  rememberedAge_.push_back(key);
  remembered_.emplace(key, Remembered{passwordHash, steadyNow_(), std::prev(rememberedAge_.end())});
}

base::Result<LoginResult> ViewerAccess::logIn(std::string_view name, std::string_view password,
                                              std::string_view address, bool startSession) {
  // Stands before the remembered credentials too, so a locked address is refused even with the
  // right password.
  if (!throttle_.allows(address, steadyNow_())) return refuse();

  // The key stays empty for a session login, which neither reads nor fills the remembered table.
  const std::string key = startSession ? std::string() : credentialsKey(name, password);
  if (!startSession) {
    auto known = rememberedViewer(key, name);
    if (!known) return std::unexpected(known.error());
    // Returns before the counter at the end: a remembered hit is not counted as a login.
    if (*known) return LoginResult{LoginOutcome::LoggedIn, std::move(**known), {}};
  }

  std::optional<Account> account;
  // A name or password beyond the limits skips the store and leaves account empty, and so ends
  // like an unknown name.
  if (!accountNameProblem(name) && password.size() <= kMaxPasswordBytes) {
    auto found = store_.AccountByName(name);
    if (!found) return std::unexpected(found.error());
    account = std::move(*found);
  }
  // The comma expression runs verifyNothing for its time alone and yields false.
  const bool valid = account ? verifyPassword(account->passwordHash, password) : (verifyNothing(password), false);
  if (!valid) {
    // The fifth failure within the window reports the lock yet still answers Rejected; the sixth
    // attempt is the first to get Throttled.
    const bool locked = throttle_.recordFailure(address, steadyNow_());
    {
      std::lock_guard lock(mutex_);
      ++counters_.failures;
      if (locked) ++counters_.lockedAddresses;
    }
    if (locked)
      log_.warn("WebUI: zu viele Fehlversuche, Adresse gesperrt",
                {{"addr", address}, {"minuten", std::chrono::minutes(LoginThrottle::kWindow).count()}});
    return LoginResult{LoginOutcome::Rejected, {}, {}};
  }

  LoginResult result{LoginOutcome::LoggedIn, Viewer{account->name, account->role}, {}};
  if (startSession) {
    const std::int64_t now = unixNow_();
    // Sessions that ended without a logout go when the next one begins.
    const std::int64_t idleLimit = std::chrono::milliseconds(kSessionIdleLimit).count();
    if (auto swept = store_.RemoveLoginSessionsUsedBefore(now - idleLimit); !swept)
      return std::unexpected(swept.error());
    result.token = newToken();
    const std::string hash = tokenHash(result.token);
    if (auto added = store_.AddLoginSession(LoginSession{hash, account->name, now}); !added)
      return std::unexpected(added.error());
    // A new password committed between the check and the session's row
    // would leave this session behind; one committed after it ends it.
    auto current = store_.AccountByName(account->name);
    if (!current) return std::unexpected(current.error());
    // Comparing hashes also catches an account removed and created again under the same name. This
    // rejection counts neither as a failure nor against the address, as the password was right
    // when checked.
    if (!*current || (*current)->passwordHash != account->passwordHash) {
      static_cast<void>(store_.RemoveLoginSession(hash));
      return LoginResult{LoginOutcome::Rejected, {}, {}};
    }
  } else {
    remember(key, account->passwordHash);
  }
  // Reached only after the session row is stored or the credentials are remembered, so a store
  // error leaves the login uncounted.
  std::lock_guard lock(mutex_);
  ++counters_.logins;
  return result;
}

base::Status ViewerAccess::logOut(std::string_view token) {
  // Malformed text can't name a session, so it succeeds without touching the store.
  if (!wellFormedToken(token)) return {};
  return store_.RemoveLoginSession(tokenHash(token));
}

std::size_t ViewerAccess::rememberedCredentials() const {
  std::lock_guard lock(mutex_);
  return remembered_.size();
}

AccessCounters ViewerAccess::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void ViewerAccess::writeMetrics(base::MetricsText& out) const {
  using Type = base::MetricsText::Type;
  // One snapshot under the lock keeps the four values consistent with each other, and the text is
  // written without holding it.
  const AccessCounters c = counters();
  out.family("web_logins_total", Type::Counter, "Erfolgreiche Anmeldungen am Web-Viewer (Formular und HTTP Basic)");
  out.sample({}, c.logins);
  out.family("web_login_failures_total", Type::Counter, "Fehlgeschlagene Anmeldungen (falscher Name oder falsches Passwort)");
  out.sample({}, c.failures);
  out.family("web_login_refused_total", Type::Counter,
             "Anmeldeversuche, die wegen zu vieler Fehlversuche ungeprüft abgewiesen wurden");
  out.sample({}, c.refused);
  out.family("web_login_lockouts_total", Type::Counter, "Sperren einer Adresse nach zu vielen Fehlversuchen");
  out.sample({}, c.lockedAddresses);
}

}  // namespace rovelog::access
