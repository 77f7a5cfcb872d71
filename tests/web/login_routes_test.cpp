// The viewer's login through the route table, on a real database with real
// Argon2id hashes: what each route answers without a login, the form, the
// session cookie, HTTP Basic, the throttle and the ends of a session.
#include "web/login_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "access/password.hpp"
#include "access/viewer_access.hpp"
#include "live/live_feed.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"
#include "web/map_page.hpp"
#include "web/message_list_page.hpp"
#include "web/probe_routes.hpp"
#include "web/web_url.hpp"

namespace rovelog {
namespace {

// The text is also written out in form bodies and inside the Base64 of the Basic test, so a new
// value has to be changed there too. It holds only letters, digits and a hyphen, so those bodies
// need no escaping.
constexpr std::string_view kPassword = "Kennwort-1234";

// Requests go straight into routeRequest, with no socket. Each test gets its own database and two
// clocks that stand still until the test moves them. The clocks, log and store are declared before
// access_ and settings_, so they are destroyed after both holders of the ViewerAccess, whose clock
// functions read members of this fixture.
class LoginRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareWebTemplate();
    prepareMapTemplate();
    auto opened = OpenStore(dir_.file("web.db"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // store_ or access_.
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = *opened;
    // Both clock functions read the atomics at the time of the call, so a later `unixMs_ +=` or
    // `steadyMs_ +=` in a test takes effect on this object without building it again.
    access_ = std::make_shared<access::ViewerAccess>(
        *store_, log_, [this] { return unixMs_.load(); },
        [this] { return access::LoginThrottle::Clock::time_point(std::chrono::milliseconds(steadyMs_.load())); });
    settings_.access = access_;
    // The metrics text is fixed, so the Basic test can compare the whole body of /metrics and know
    // that the request got through to the route.
    settings_.probes = std::make_shared<Probes>(Probes{
        .metrics = [] { return std::string("rovelog_up 1\n"); },
        .healthProblem = [] { return std::string(); },
    });
  }

  // Must run on the test's thread after SetUp. A failed ASSERT here leaves only this helper, not
  // the calling test, which then goes on without the account and fails at its next login.
  void addAccount(const std::string& name, std::string_view password = kPassword) {
    auto hash = access::hashPassword(password);
    ASSERT_TRUE(hash.has_value()) << hash.error().message;
    auto added = store_->AddAccount(Account{name, "viewer", *hash, unixMs_.load()});
    // Two things can go wrong: the store reports an error (no value), or it answers false. Both
    // count as a failure here.
    ASSERT_TRUE(added.has_value() && *added);
    // The viewer reads whether accounts exist at most once a second.
    steadyMs_ += 2000;
  }

  // Who is asking and over what kind of connection. The defaults describe a remote machine on
  // plain HTTP with no credentials, and a test names only the fields that differ, in the order
  // declared here, as designated initializers require.
  struct Client {
    std::string address = "192.0.2.7";
    bool loopback = false;
    bool secure = false;
    std::string cookie = {};
    std::string authorization = {};
  };

  // Fills in by hand what a connection would supply (address, loopback, HTTPS), then runs the
  // route table once. The session lives in the cookie passed in, so two calls share a login only
  // if the test hands both the same cookie.
  HTTPResponse send(const Client& client, std::string method, std::string_view target, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HTTPRequest req = parseTarget(std::move(method), target);
    req.remoteAddress = client.address;
    req.loopback = client.loopback;
    req.secure = client.secure;
    // This assignment replaces the whole list, so it has to come before the Cookie, Authorization
    // and Content-Type headers are appended; after them it would wipe them out.
    req.headers = std::move(headers);
    if (!client.cookie.empty()) req.headers.emplace_back("Cookie", client.cookie);
    if (!client.authorization.empty()) req.headers.emplace_back("Authorization", client.authorization);
    // Checked before the body is moved into the request on the next step, since a moved-from
    // string has no specified content.
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::move(body);
    HTTPResponse res;
    routeRequest(res, req, *store_, log_, settings_);
    return res;
  }

  // The values are escaped so that an `&` or `=` inside one cannot split the form: a next of
  // "/karte?imei=1&limit=2" has to arrive as one field.
  HTTPResponse postLogin(const Client& client, std::string_view user, std::string_view password,
                         std::string_view next = "/") {
    return send(client, "POST", "/login",
                "user=" + formEscape(user) + "&password=" + formEscape(password) + "&next=" + formEscape(next));
  }

  // The cookie pair of a successful login, as a browser sends it back.
  std::string logIn(const Client& client, std::string_view user = "anna", std::string_view password = kPassword) {
    const HTTPResponse res = postLogin(client, user, password);
    // Not fatal, because the function returns a value. After a failed login the result is an empty
    // string, send() then adds no Cookie header, and the caller's later checks for 200 fail as
    // well.
    EXPECT_EQ(res.status, 303u) << res.body;
    const std::string setCookie = res.get("Set-Cookie");
    // Keeps what stands before the first semicolon: "rovelog_session=abc; Path=/; HttpOnly"
    // becomes "rovelog_session=abc". If there is no semicolon, find gives npos and the whole text
    // is kept.
    return setCookie.substr(0, setCookie.find(';'));
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::vector<std::string> lines_;
  // The sink appends to lines_, which is declared first so that it exists before the logger and
  // outlives it.
  base::Logger log_{[this](std::string_view line) { lines_.emplace_back(line); }};
  std::atomic<std::int64_t> unixMs_{1'767'000'000'000};
  // Runs apart from unixMs_: the throttle goes by this clock and the idle limit of sessions by the
  // other, so a test can move one without touching the other.
  std::atomic<std::int64_t> steadyMs_{1'000'000};
  std::shared_ptr<access::ViewerAccess> access_;
  WebSettings settings_;
};

TEST_F(LoginRoutes, WithoutAccountsTheViewerStaysOpen) {
  const Client browser;
  EXPECT_EQ(send(browser, "GET", "/").status, 200u);
  EXPECT_EQ(send(browser, "GET", "/metrics").status, 200u);
  // With no account there is nothing to log in to, so /login skips the form and redirects to the
  // decoded `next`.
  const HTTPResponse login = send(browser, "GET", "/login?next=%2Fkarte");
  EXPECT_EQ(login.status, 303u);
  EXPECT_EQ(login.get("Location"), "/karte");
}

TEST_F(LoginRoutes, WithAnAccountEveryRouteButHealthAndLoginNeedsOne) {
  addAccount("anna");
  struct Case {
    std::string method, target;
    unsigned status;
    std::string location;
  };
  // Pages answer 303 and carry the requested path in `next`, escaped as one value: "/karte?imei=1"
  // would become "%2Fkarte%3Fimei%3D1". Plain "/" gets no `next`. Data, scripts and the stream
  // answer 401. The /live case with a broken imei expects 401 and not 400, which shows that the
  // login is checked before the parameters.
  const std::vector<Case> cases = {
      {"GET", "/", 303, "/login"},
      {"HEAD", "/", 303, "/login"},
      {"GET", "/?imei=350000000000001&limit=10", 303, "/login?next=%2F%3Fimei%3D350000000000001%26limit%3D10"},
      {"GET", "/karte?imei=350000000000001", 303, "/login?next=%2Fkarte%3Fimei%3D350000000000001"},
      {"GET", "/raw/1", 401, ""},
      {"GET", "/karte.geojson?imei=350000000000001", 401, ""},
      {"GET", "/export.csv?imei=350000000000001", 401, ""},
      {"GET", "/karte/record/1", 401, ""},
      {"GET", "/karte/leaflet.js", 401, ""},
      {"GET", "/karte/uplot.js", 401, ""},
      {"GET", "/verlauf?imei=350000000000001", 303, "/login?next=%2Fverlauf%3Fimei%3D350000000000001"},
      {"GET", "/verlauf.json?imei=350000000000001", 401, ""},
      {"GET", "/ereignisse", 303, "/login?next=%2Fereignisse"},
      {"GET", "/verlauf/verlauf.js", 401, ""},
      {"GET", "/flotte", 303, "/login?next=%2Fflotte"},
      {"HEAD", "/flotte", 303, "/login?next=%2Fflotte"},
      {"GET", "/flotte.json", 401, ""},
      {"GET", "/flotte/flotte.js", 401, ""},
      {"GET", "/berichte?imei=350000000000001", 303, "/login?next=%2Fberichte%3Fimei%3D350000000000001"},
      {"GET", "/berichte/berichte.js", 401, ""},
      {"GET", "/export/tage.csv?imei=350000000000001", 401, ""},
      {"GET", "/export/fahrten.csv?imei=350000000000001", 401, ""},
      {"GET", "/live", 401, ""},
      {"GET", "/live?imei=kaputt&lastEventId=x", 401, ""},
      {"GET", "/metrics", 401, ""},
      {"GET", "/favicon.ico", 401, ""},
      {"GET", "/healthz", 200, ""},
      {"GET", "/login", 200, ""},
      {"POST", "/", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HTTPResponse res = send(Client{}, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.get("Location"), c.location);
    if (c.status == 401) {
      EXPECT_EQ(res.body, "Anmeldung erforderlich\n");
      // Basic is offered only where it would be accepted.
      EXPECT_EQ(res.get("WWW-Authenticate"), "");
    }
  }
  // The loopback flag alone logs nobody in: the status stays 401, and only the offer of Basic is
  // added.
  const HTTPResponse fromHere = send(Client{.address = "127.0.0.1", .loopback = true}, "GET", "/metrics");
  EXPECT_EQ(fromHere.status, 401u);
  EXPECT_EQ(fromHere.get("WWW-Authenticate"), "Basic realm=\"rovelog\", charset=\"UTF-8\"");
}

TEST_F(LoginRoutes, TheFormLogsInWithACookieAndSendsTheBrowserBack) {
  addAccount("anna");
  const HTTPResponse form = send(Client{}, "GET", "/login?next=%2Fkarte%3Fimei%3D1");
  ASSERT_EQ(form.status, 200u);
  for (const std::string_view text : {"Benutzername", "Passwort", "Anmelden", "value=\"/karte?imei=1\""})
    EXPECT_NE(form.body.find(text), std::string::npos) << text;

  const HTTPResponse ok = postLogin(Client{}, "anna", kPassword, "/karte?imei=1");
  ASSERT_EQ(ok.status, 303u) << ok.body;
  EXPECT_EQ(ok.get("Location"), "/karte?imei=1");
  const std::string setCookie = ok.get("Set-Cookie");
  EXPECT_TRUE(setCookie.starts_with(std::string(kSessionCookie) + "=")) << setCookie;
  for (const std::string_view attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict"})
    EXPECT_NE(setCookie.find(attribute), std::string::npos) << attribute;
  // A browser does not send a Secure cookie back over plain HTTP, so setting the attribute here
  // would make the login useless without HTTPS.
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << "Secure only under HTTPS";
  // This is a full second login, and it accounts for the second row in the session count at the
  // end of the test.
  EXPECT_NE(send(Client{.secure = true}, "POST", "/login", "user=anna&password=Kennwort-1234")
                .get("Set-Cookie")
                .find("; Secure"),
            std::string::npos);

  const Client browser{.cookie = setCookie.substr(0, setCookie.find(';'))};
  const HTTPResponse page = send(browser, "GET", "/");
  ASSERT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("angemeldet als anna"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/logout\""), std::string::npos);
  EXPECT_EQ(send(browser, "GET", "/karte").status, 200u);
  EXPECT_EQ(send(browser, "GET", "/login").status, 303u) << "a logged-in browser is sent on";
  // The live stream's EventSource sends the cookie as the page does.
  settings_.live = std::make_shared<live::Feed>();
  // Asked without the cookie first, with the feed already in place, so the 401 comes from the
  // missing login and not from a missing feed.
  EXPECT_EQ(send(Client{}, "GET", "/live").status, 401u);
  const HTTPResponse live = send(browser, "GET", "/live");
  EXPECT_EQ(live.status, 200u) << live.body;
  EXPECT_NE(live.events, nullptr);

  // Only the token's hash is stored.
  const std::string token = browser.cookie.substr(browser.cookie.find('=') + 1);
  testing::Peer peer(dir_.file("web.db"));
  // The count also backs up the next check: finding no row with the plain token would prove
  // nothing if the table were empty.
  EXPECT_EQ(peer.value("SELECT count(*) FROM login_sessions"), "2") << "two logins, two sessions";
  EXPECT_EQ(peer.value("SELECT count(*) FROM login_sessions WHERE token_hash = '" + token + "'"), "0");
}

// An answer that differed would tell a caller which account names exist.
TEST_F(LoginRoutes, WrongNameAndWrongPasswordGetTheSameAnswer) {
  addAccount("anna");
  const HTTPResponse wrongPassword = postLogin(Client{}, "anna", "falsches-Kennwort");
  const HTTPResponse wrongName = postLogin(Client{}, "berta", kPassword);
  for (const HTTPResponse* res : {&wrongPassword, &wrongName}) {
    EXPECT_EQ(res->status, 401u);
    EXPECT_EQ(res->get("Set-Cookie"), "");
    EXPECT_NE(res->body.find("Benutzername oder Passwort falsch"), std::string::npos);
  }
  // The same form but for the name typed in.
  std::string a = wrongPassword.body, b = wrongName.body;
  // The 12 is the length of value="anna" (7 + 4 + 1), and the 13 below that of value="berta". If
  // the form did not echo the name, find would give npos and replace would throw, failing the
  // test. As the passwords differ too, equal bodies also show that neither is echoed.
  a.replace(a.find("value=\"anna\""), 12, "value=\"\"");
  b.replace(b.find("value=\"berta\""), 13, "value=\"\"");
  EXPECT_EQ(a, b);
}

TEST_F(LoginRoutes, LogoutPasswordChangeRemovalAndIdleTimeEndTheSession) {
  addAccount("anna");
  addAccount("bert");
  const Client anna{.cookie = logIn(Client{})};

  const HTTPResponse out = send(anna, "POST", "/logout");
  EXPECT_EQ(out.status, 303u);
  EXPECT_EQ(out.get("Location"), "/login");
  EXPECT_NE(out.get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // The test keeps sending the cookie although the browser was told to drop it, so this proves
  // that the session has ended on the server.
  EXPECT_EQ(send(anna, "GET", "/").status, 303u) << "the old cookie no longer opens the page";
  EXPECT_EQ(send(anna, "GET", "/logout").status, 405u);

  const Client again{.cookie = logIn(Client{})};
  auto newHash = access::hashPassword("ganz-neues-Kennwort");
  // The change goes directly to the store, past access_, so the session has to end without access_
  // being told. value_or(false) turns a store error into a failure too.
  ASSERT_TRUE(newHash && store_->SetAccountPassword("anna", *newHash).value_or(false));
  EXPECT_EQ(send(again, "GET", "/").status, 303u);

  const Client bert{.cookie = logIn(Client{}, "bert")};
  ASSERT_EQ(send(bert, "GET", "/").status, 200u);
  // The account anna still exists at this point. With no account left the viewer would be open,
  // and the redirect expected below would not fit.
  ASSERT_TRUE(store_->RemoveAccount("bert").value_or(false));
  EXPECT_EQ(send(bert, "GET", "/").status, 303u);

  const Client idle{.cookie = logIn(Client{}, "anna", "ganz-neues-Kennwort")};
  // Two steps of one minute under the limit add up to more than the limit. If it were 30 minutes,
  // the second request would come 58 minutes after the login and pass only because the first one
  // renewed the session.
  unixMs_ += std::chrono::milliseconds(access::kSessionIdleLimit - std::chrono::minutes(1)).count();
  EXPECT_EQ(send(idle, "GET", "/").status, 200u) << "a request within the limit keeps the session";
  unixMs_ += std::chrono::milliseconds(access::kSessionIdleLimit - std::chrono::minutes(1)).count();
  EXPECT_EQ(send(idle, "GET", "/").status, 200u) << "the last request counts, not the login";
  // Moves exactly the limit past the last request, so this also fixes the edge: a session idle for
  // just that long is over.
  unixMs_ += std::chrono::milliseconds(access::kSessionIdleLimit).count();
  EXPECT_EQ(send(idle, "GET", "/").status, 303u);
}

TEST_F(LoginRoutes, FiveFailuresLockTheAddressWithoutCheckingMore) {
  addAccount("anna");
  const Client attacker{.address = "198.51.100.9"};
  // The failure that reaches the limit is itself still answered 401; the lock shows from the next
  // attempt on.
  for (int i = 0; i < access::LoginThrottle::kMaxFailures; ++i)
    EXPECT_EQ(postLogin(attacker, "anna", "falsch-" + std::to_string(i)).status, 401u);
  const auto before = access_->counters();

  // Uses the right password, so the 429 can only come from the lock.
  const HTTPResponse locked = postLogin(attacker, "anna", kPassword);
  EXPECT_EQ(locked.status, 429u);
  EXPECT_NE(locked.body.find("Zu viele Fehlversuche, bitte später erneut versuchen"), std::string::npos);
  EXPECT_EQ(locked.get("Set-Cookie"), "");
  const auto after = access_->counters();
  EXPECT_EQ(after.refused, before.refused + 1);
  EXPECT_EQ(after.failures, before.failures) << "a refused attempt is not checked";
  EXPECT_EQ(after.lockedAddresses, 1u);

  // Logged once for the address, however often it tries.
  static_cast<void>(postLogin(attacker, "anna", kPassword));
  int lockLines = 0;
  for (const auto& line : lines_)
    if (line.find("zu viele Fehlversuche") != std::string::npos) {
      ++lockLines;
      EXPECT_NE(line.find("addr=198.51.100.9"), std::string::npos) << line;
    }
  EXPECT_EQ(lockLines, 1);

  // Other addresses are not locked; the lock ends with its ten minutes.
  EXPECT_EQ(postLogin(Client{.address = "192.0.2.1"}, "anna", kPassword).status, 303u);
  // Only the steady clock moves, by exactly the window, and that is already enough to free the
  // address.
  steadyMs_ += std::chrono::milliseconds(access::LoginThrottle::kWindow).count();
  EXPECT_EQ(postLogin(attacker, "anna", kPassword).status, 303u);
}

TEST_F(LoginRoutes, BasicCredentialsOverHTTPSOrFromThisMachineOnly) {
  addAccount("anna");
  // "anna:Kennwort-1234" and "anna:falsch-falsch".
  const std::string good = "Basic YW5uYTpLZW5ud29ydC0xMjM0";
  const std::string bad = "Basic YW5uYTpmYWxzY2gtZmFsc2No";
  struct Case {
    std::string name;
    Client client;
    unsigned status;
    std::string body;
  };
  // The case from afar has the right password and is still refused, with a text of its own. Text
  // that is not Base64 and a foreign scheme get the body of a request without credentials, not
  // that of a wrong password.
  const std::vector<Case> cases = {
      {"loopback", {.address = "127.0.0.1", .loopback = true, .authorization = good}, 200, "rovelog_up 1\n"},
      {"https", {.secure = true, .authorization = good}, 200, "rovelog_up 1\n"},
      {"plain from afar",
       {.authorization = good},
       401,
       "Anmeldung mit HTTP Basic nur über HTTPS oder von diesem Rechner\n"},
      {"wrong password", {.secure = true, .authorization = bad}, 401, "Benutzername oder Passwort falsch\n"},
      {"not base64", {.secure = true, .authorization = "Basic ***"}, 401, "Anmeldung erforderlich\n"},
      {"other scheme", {.secure = true, .authorization = "Bearer abc"}, 401, "Anmeldung erforderlich\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPResponse res = send(c.client, "GET", "/metrics");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // Remembered credentials still follow the account: a new password ends them.
  auto newHash = access::hashPassword("ganz-neues-Kennwort");
  ASSERT_TRUE(newHash && store_->SetAccountPassword("anna", *newHash).value_or(false));
  // Sends the very header that was answered 200 above, so a remembered success must not outlive
  // the old password.
  EXPECT_EQ(send(Client{.secure = true, .authorization = good}, "GET", "/metrics").status, 401u);
}

TEST_F(LoginRoutes, RemembersABoundedNumberOfBasicCredentials) {
  // One hash serves all the accounts, because Argon2id is slow by design and hashing once per
  // account would make the test take far longer.
  auto hash = access::hashPassword(kPassword);
  ASSERT_TRUE(hash.has_value());
  const std::size_t accounts = access::kMaxRememberedCredentials + 1;
  for (std::size_t i = 0; i < accounts; ++i)
    ASSERT_TRUE(store_->AddAccount(Account{"konto" + std::to_string(i), "viewer", *hash, 0}).value_or(false));
  // The accounts went in without addAccount, so the clock step that lets the viewer notice them is
  // made here.
  steadyMs_ += 2000;
  const Client local{.address = "127.0.0.1", .loopback = true};
  for (std::size_t i = 0; i < accounts; ++i) {
    const auto result = access_->logIn("konto" + std::to_string(i), kPassword, local.address, false);
    // Each login has to succeed, the one past the bound included: the bound limits what is
    // remembered, not who may log in.
    ASSERT_TRUE(result && result->outcome == access::LoginOutcome::LoggedIn) << i;
  }
  EXPECT_EQ(access_->rememberedCredentials(), access::kMaxRememberedCredentials);
}

TEST_F(LoginRoutes, APostFromAnotherSiteIsRefused) {
  addAccount("anna");
  // Name and password are right, so the 403 comes from the Origin, whose host differs from Host.
  // The second request differs only in an Origin that matches Host with its port, and it logs in.
  const HTTPResponse res = send(Client{}, "POST", "/login", "user=anna&password=Kennwort-1234",
                                {{"Host", "flotte.example:8080"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(res.get("Set-Cookie"), "");
  const HTTPResponse same = send(Client{}, "POST", "/login", "user=anna&password=Kennwort-1234",
                                 {{"Host", "flotte.example:8080"}, {"Origin", "http://flotte.example:8080"}});
  EXPECT_EQ(same.status, 303u);
}

TEST(SafeReturnPath, StaysOnThisViewer) {
  // Anything that could leave this viewer falls back to "/": browsers read "//host" as another
  // host and treat a backslash like a slash. A line break could start a new header in the
  // response, and /login as a target would lead back to the login.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/karte?imei=1", "/karte?imei=1"}, {"/", "/"},         {"", "/"},
      {"https://evil.example/", "/"},     {"//evil.example", "/"}, {"/\\evil.example", "/"},
      {"/a\r\nSet-Cookie: x", "/"},       {"/login", "/"},     {"/login?next=/", "/"},
      {"karte", "/"},
  };
  for (const auto& [next, expected] : cases) EXPECT_EQ(safeReturnPath(next), expected) << next;
}

TEST(CookieValue, FindsItsPair) {
  // The name must match as a whole, so "xrovelog_session" does not count, and a name without "="
  // gives the same empty result as a missing cookie.
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"rovelog_session=abc", "abc"},
      {"theme=dark; rovelog_session=abc; x=y", "abc"},
      {"xrovelog_session=abc", ""},
      {"rovelog_session", ""},
      {"", ""},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(cookieValue(header, "rovelog_session"), expected) << header;
}

}  // namespace
}  // namespace rovelog
