// The commands page on a real SQLite store with real accounts: who gets the
// form (an admin with a session, never without accounts), what a POST needs
// (same origin, the session's form token, a fit IMEI and text, for
// setdigout and setparam a confirmation), what it sends, and the record of
// commands escaped as HTML.
#include "web/commands_page.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "access/password.hpp"
#include "access/viewer_access.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"
#include "web/login_routes.hpp"
#include "web/message_list_page.hpp"
#include "web/web_url.hpp"

namespace rovelog {
namespace {

// logIn puts this into a form body unescaped, so it may hold only characters that need no escaping
// there.
constexpr std::string_view kPassword = "Kennwort-1234";
constexpr const char* kIMEI = "356307042441013";

bool contains(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

// Requests go through routeRequest with settings_, which carries the accounts and a sendCommand
// replaced by a recorder. Tests add accounts first, then log in, then use the returned cookie.
class CommandsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareWebTemplate();
    auto opened = OpenStore(dir_.file("web.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = *opened;
    // Two clocks are passed in: the wall clock stands still, and the steady one follows steadyMs_,
    // so a test can let time pass without waiting.
    access_ = std::make_shared<access::ViewerAccess>(
        *store_, log_, [] { return std::int64_t{1'767'000'000'000}; },
        [this] { return access::LoginThrottle::Clock::time_point(std::chrono::milliseconds(steadyMs_.load())); });
    settings_.access = access_;
    // Notes each call in sent_ as "imei text who", so a test can tell that nothing was sent. It
    // also stores the command, because the caller expects a StoredCommand back.
    settings_.sendCommand = [this](std::string_view imei, std::string_view text,
                                   std::string_view who) -> base::Result<StoredCommand> {
      sent_.push_back(std::string(imei) + " " + std::string(text) + " " + std::string(who));
      auto id = store_->AddCommand(NewCommand{.imei = std::string(imei), .text = std::string(text),
                                              .who = std::string(who), .createdMs = 1'767'000'000'000,
                                              .maxWaitingPerDevice = 20, .maxWaitingTotal = 100});
      // The result may be an error or hold no id; both are refused before the double dereference
      // below.
      if (!id || !*id) return base::fail("nicht gespeichert");
      return **store_->CommandByID(**id);
    };
  }

  void addAccount(const std::string& name, const std::string& role) {
    auto hash = access::hashPassword(kPassword);
    ASSERT_TRUE(hash.has_value());
    // value_or(false) makes a store error fail the test just like an account that was not added.
    ASSERT_TRUE(store_->AddAccount(Account{name, role, *hash, 0}).value_or(false));
    steadyMs_ += 2000;  // whether accounts exist is read again after a second
  }

  HTTPResponse send(std::string method, std::string_view target, const std::string& cookie, std::string body = {},
                    std::string origin = {}) {
    HTTPRequest req = parseTarget(std::move(method), target);
    req.remoteAddress = "192.0.2.7";
    // The Origin header is judged against this host, so the test can pose as the same site or as
    // another one.
    req.headers.emplace_back("Host", "viewer.example");
    if (!origin.empty()) req.headers.emplace_back("Origin", origin);
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Moved only after the check for an empty body above, which still needs the text.
    req.body = std::move(body);
    HTTPResponse res;
    routeRequest(res, req, *store_, log_, settings_);
    return res;
  }

  // Returns just the "name=value" part of Set-Cookie, which is what a browser sends back; the
  // attributes after the first semicolon are cut off.
  std::string logIn(const std::string& user) {
    const HTTPResponse res = send("POST", "/login", "", "user=" + user + "&password=" + std::string(kPassword) +
                                                            "&next=%2F");
    EXPECT_EQ(res.status, 303u) << res.body;
    const std::string setCookie = res.get("Set-Cookie");
    return setCookie.substr(0, setCookie.find(';'));
  }

  // Reads the token from the rendered page as a browser would. The result is empty if the page has
  // no form.
  static std::string tokenOf(const std::string& page) {
    std::smatch m;
    if (!std::regex_search(page, m, std::regex(R"re(name="token" value="([0-9a-f]+)")re"))) return {};
    return m[1];
  }

  // Only the text needs escaping: the token is hexadecimal and the IMEI consists of digits.
  std::string form(const std::string& token, const std::string& text, bool confirm = false) {
    std::string body = "token=" + token + "&imei=" + kIMEI + "&text=" + formEscape(text);
    if (confirm) body += "&confirm=1";
    return body;
  }

  // Declared first and so destroyed last, after the members that use the database file in it.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::vector<std::string> lines_;
  // The sink writes to lines_, which is declared before it and therefore outlives it.
  base::Logger log_{[this](std::string_view line) { lines_.emplace_back(line); }};
  std::atomic<std::int64_t> steadyMs_{1'000'000};
  std::shared_ptr<access::ViewerAccess> access_;
  WebSettings settings_;
  std::vector<std::string> sent_;
};

// The page itself stays readable without accounts, but a POST is refused with 403.
TEST_F(CommandsPage, WithoutAccountsThereIsNoFormAndNoPost) {
  const HTTPResponse page = send("GET", std::string("/befehle?imei=") + kIMEI, "");
  EXPECT_EQ(page.status, 200u);
  EXPECT_FALSE(contains(page.body, "form class=\"send\""));
  EXPECT_EQ(send("POST", "/befehle", "", form("x", "getver")).status, 403u);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(CommandsPage, AViewerSeesTheRecordButMayNotSend) {
  addAccount("anna", "viewer");
  const std::string cookie = logIn("anna");
  // Stored directly, past the form, so that the record contains markup for the page to escape.
  ASSERT_TRUE(store_->AddCommand(NewCommand{.imei = kIMEI, .text = "<script>x</script>", .who = "cli:root",
                                            .createdMs = 1, .maxWaitingPerDevice = 20, .maxWaitingTotal = 100}));
  const HTTPResponse page = send("GET", std::string("/befehle?imei=") + kIMEI, cookie);
  EXPECT_EQ(page.status, 200u);
  EXPECT_FALSE(contains(page.body, "form class=\"send\""));
  EXPECT_TRUE(contains(page.body, "&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_FALSE(contains(page.body, "<script>x"));
  // A viewer's page has no form to read a token from, so it is computed from the session's cookie
  // value. With a valid token, it is the role that leads to the 403.
  const std::string token = commandFormToken(cookie.substr(cookie.find('=') + 1));  // even the right token
  EXPECT_EQ(send("POST", "/befehle", cookie, form(token, "getver")).status, 403u);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(CommandsPage, AnAdminSendsWithTheFormTokenAndConfirmsSwitching) {
  addAccount("chef", "admin");
  const std::string cookie = logIn("chef");
  const HTTPResponse page = send("GET", std::string("/befehle?imei=") + kIMEI, cookie);
  ASSERT_TRUE(contains(page.body, "form class=\"send\"")) << page.body;
  const std::string token = tokenOf(page.body);
  ASSERT_FALSE(token.empty());

  struct Case {
    const char* name;
    std::string body;
    std::string origin;
    unsigned status;
  };
  // A request that fails the token or origin check gets 403, and one with unfit input gets 400.
  // The wrong token has the right length, so it is refused for its value and not its size.
  const Case refused[] = {
      {"no token", "imei=" + std::string(kIMEI) + "&text=getver", "", 403},
      {"a wrong token", form(std::string(token.size(), '0'), "getver"), "", 403},
      {"another site", form(token, "getver"), "http://evil.example", 403},
      {"no IMEI", "token=" + token + "&imei=123&text=getver", "", 400},
      {"an empty text", form(token, ""), "", 400},
      {"a control character", form(token, "get\nver"), "", 400},
      {"a long text", form(token, std::string(513, 'x')), "", 400},
  };
  for (const Case& c : refused)
    EXPECT_EQ(send("POST", "/befehle", cookie, c.body, c.origin).status, c.status) << c.name;
  // One check after the loop covers all the refused cases.
  EXPECT_TRUE(sent_.empty());

  const HTTPResponse ok = send("POST", "/befehle", cookie, form(token, "getparam 2004"), "http://viewer.example");
  // The redirect to the device's page means that reloading it does not send the command again.
  EXPECT_EQ(ok.status, 303u) << ok.body;
  EXPECT_EQ(ok.get("Location"), std::string("/befehle?imei=") + kIMEI);
  // The sender's name comes from the session; the form has no field for it.
  EXPECT_EQ(sent_, (std::vector<std::string>{std::string(kIMEI) + " getparam 2004 chef"}));

  // setdigout and setparam: first the confirmation, then the command.
  for (const std::string text : {"setdigout 1", "setparam 2004:x.example"}) {
    sent_.clear();
    const HTTPResponse ask = send("POST", "/befehle", cookie, form(token, text));
    // Asking for confirmation is a normal page with status 200, and nothing has been sent at this
    // point.
    EXPECT_EQ(ask.status, 200u);
    EXPECT_TRUE(contains(ask.body, "Ja, senden")) << text;
    EXPECT_TRUE(sent_.empty()) << text;
    // The same token as before is accepted again: it belongs to the session and is not used up by
    // a request.
    EXPECT_EQ(send("POST", "/befehle", cookie, form(token, text, true)).status, 303u);
    EXPECT_EQ(sent_, (std::vector<std::string>{std::string(kIMEI) + " " + text + " chef"}));
  }
}

}  // namespace
}  // namespace rovelog
