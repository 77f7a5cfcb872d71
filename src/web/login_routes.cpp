/*
 * Decides whether a request may reach the viewer, and serves the login form and the logout.
 * admitRequest tries the session cookie first, then HTTP Basic credentials; failing both, it sends
 * a page request to the form and answers others with 401. handleLogin checks the posted name and
 * password, stores the session token in a cookie and returns the browser to the path it came from,
 * which travels through the form as `next`. handleLogout ends that session and clears the cookie.
 * The accounts, sessions and throttling are kept by settings.access, which may be null.
 */
#include "web/login_routes.hpp"

#include "access/basic_credentials.hpp"
#include "access/viewer_access.hpp"
#include "web/html_template.hpp"
#include "web/web_url.hpp"

namespace rovelog {

extern const std::string_view kLoginHTML;

namespace {

namespace mustache = kainjow::mustache;

constexpr unsigned kStatusOK = 200;
constexpr unsigned kStatusSeeOther = 303;
constexpr unsigned kStatusUnauthorized = 401;
constexpr unsigned kStatusForbidden = 403;
constexpr unsigned kStatusMethodNotAllowed = 405;
constexpr unsigned kStatusUnsupportedMediaType = 415;
constexpr unsigned kStatusTooManyRequests = 429;

constexpr std::string_view kWrongLogin = "Benutzername oder Passwort falsch";
constexpr std::string_view kThrottled = "Zu viele Fehlversuche, bitte später erneut versuchen";
constexpr std::string_view kLoginNeeded = "Anmeldung erforderlich";
constexpr std::string_view kBasicNeedsTLS = "Anmeldung mit HTTP Basic nur über HTTPS oder von diesem Rechner";
constexpr std::string_view kForeignOrigin = "Anfrage von einer fremden Seite abgelehnt";
constexpr std::string_view kFormEncoding = "application/x-www-form-urlencoded";
// Nothing loads by default and only inline styles are allowed, so a script, image or external
// style sheet added to the login page stays blocked until this policy names it.
constexpr std::string_view kLoginPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

HTMLTemplate gTemplate("login.html", kLoginHTML);

// The pages a browser opens itself; everything else is data for a page or a
// download, and a redirect to a form would only confuse its reader.
bool isPage(const HTTPRequest& req) {
  // Paths are compared whole, so a new page has to be added here; otherwise a visitor who is not
  // logged in gets a bare 401 instead of the form.
  return (req.method == "GET" || req.method == "HEAD") &&
         (req.path == "/" || req.path == "/karte" || req.path == "/flotte" || req.path == "/ereignisse" ||
          req.path == "/verlauf" || req.path == "/berichte");
}

// With neither Max-Age nor Expires, the browser keeps the cookie only for its own session. Secure
// is left out on plain HTTP, where a browser would generally not keep or return such a cookie.
std::string sessionCookie(std::string_view token, bool secure) {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
  if (secure) cookie += "; Secure";
  return cookie;
}

// 303 makes the browser follow with a GET, so reloading the page after a login does not post the
// password again. `location` goes into the header as given; callers must pass it already checked
// or escaped.
void seeOther(HTTPResponse& res, const std::string& location) {
  res.status = kStatusSeeOther;
  res.set("Location", location);
  res.set("Cache-Control", "no-store");
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "See Other\n";
}

void unauthorized(HTTPResponse& res, std::string_view message, bool basicAccepted) {
  plainTextError(res, kStatusUnauthorized, message);
  res.set("Cache-Control", "no-store");
  // Offered only where it is accepted: elsewhere it would invite a client to
  // send a password in the clear.
  if (basicAccepted) res.set("WWW-Authenticate", "Basic realm=\"rovelog\", charset=\"UTF-8\"");
}

void throttled(HTTPResponse& res) {
  plainTextError(res, kStatusTooManyRequests, kThrottled);
  // Names the whole throttling window, not what is left of it.
  res.set("Retry-After", std::to_string(std::chrono::seconds(access::LoginThrottle::kWindow).count()));
}

// Decides both whether Basic credentials are checked and whether a 401 offers them, so that the
// two agree.
bool basicAccepted(const HTTPRequest& req) { return req.secure || req.loopback; }


void renderForm(HTTPResponse& res, unsigned status, std::string_view error, std::string_view user,
                std::string_view next) {
  mustache::data d;
  // `false` switches the template's error section off; a text switches it on and is shown in it.
  d.set("Error", error.empty() ? mustache::data(false) : mustache::data(std::string(error)));
  d.set("User", std::string(user));
  d.set("Next", std::string(next));
  res.status = status;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
  res.set("Content-Security-Policy", kLoginPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.body = gTemplate.get().render(d);
}

bool isFormEncoded(const HTTPRequest& req) {
  const std::string type = req.header("Content-Type");
  // Parameters may follow, as in "application/x-www-form-urlencoded; charset=UTF-8", but a longer
  // type name that merely begins the same is refused. The size is tested first, so the index is
  // never past the text.
  return type.compare(0, kFormEncoding.size(), kFormEncoding) == 0 &&
         (type.size() == kFormEncoding.size() || type[kFormEncoding.size()] == ';');
}

// Tells whether the form can be skipped. Failed lookups count as not admitted, so the form is
// shown instead of an error; admitRequest, by contrast, reports them.
bool alreadyAdmitted(const HTTPRequest& req, access::ViewerAccess& access) {
  auto required = access.loginRequired();
  if (!required) return false;
  if (!*required) return true;
  const std::string token = cookieValue(req.header("Cookie"), kSessionCookie);
  if (token.empty()) return false;
  auto viewer = access.viewerOfSession(token);
  return viewer && *viewer;
}

}  // namespace

// A POST from a page of another site carries that site in Origin; browsers
// send it with every POST, so its absence means a client that is no browser.
bool sameOrigin(const HTTPRequest& req) {
  const std::string origin = req.header("Origin");
  if (origin.empty()) return true;
  const std::string host = req.header("Host");
  // Either scheme is accepted, but host and port must match the Host field exactly. The "null"
  // that browsers send for an opaque origin matches neither and is refused.
  return origin == "http://" + host || origin == "https://" + host;
}

std::string safeReturnPath(std::string_view next) {
  // "//host" and "/\host" would leave this viewer; a line break could split
  // the Location header field.
  if (!next.starts_with('/') || next.starts_with("//") || next.starts_with("/\\")) return "/";
  if (next.find_first_of("\r\n") != std::string_view::npos) return "/";
  // Returning to the form after a login would be pointless, so "/login?next=/karte" becomes "/",
  // while "/karte?imei=1" is kept.
  if (next == "/login" || next.starts_with("/login?")) return "/";
  return std::string(next);
}

// Returns the value of the first cookie called `name`, or an empty string when there is none,
// which callers treat like an empty value. Only the first '=' separates, so "a=1; b=x=y" gives
// "x=y" for b.
std::string cookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    const auto semicolon = cookieHeader.find(';');
    std::string_view pair = cookieHeader.substr(0, semicolon);
    cookieHeader = semicolon == std::string_view::npos ? std::string_view{} : cookieHeader.substr(semicolon + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return {};
}

// True lets the request go on; on false `res` already holds the complete answer. The viewer's name
// and role are filled in only when a login was required and succeeded.
bool admitRequest(HTTPResponse& res, HTTPRequest& req, const WebSettings& settings, base::Logger& log) {
  if (!settings.access) return true;
  auto required = settings.access->loginRequired();
  if (!required) {
    httpError(res, log, "Zugänge konnten nicht gelesen werden", required.error());
    return false;
  }
  if (!*required) return true;

  if (const std::string token = cookieValue(req.header("Cookie"), kSessionCookie); !token.empty()) {
    auto viewer = settings.access->viewerOfSession(token);
    // A failed lookup is answered as an error, not taken for a missing session. An unknown
    // session, however, falls through to the Basic credentials and then to the form.
    if (!viewer) {
      httpError(res, log, "Sitzung konnte nicht gelesen werden", viewer.error());
      return false;
    }
    if (*viewer) {
      req.viewer = (*viewer)->name;
      req.viewerRole = (*viewer)->role;
      req.sessionToken = token;
      return true;
    }
  }

  if (const auto credentials = access::parseBasicCredentials(req.header("Authorization"))) {
    // Tested before logIn, so a password sent over an unaccepted connection is not even checked,
    // and the answer offers no Basic challenge.
    if (!basicAccepted(req)) {
      unauthorized(res, kBasicNeedsTLS, false);
      return false;
    }
    auto checked = settings.access->logIn(credentials->name, credentials->password, req.remoteAddress, false);
    if (!checked) {
      httpError(res, log, "Anmeldung konnte nicht geprüft werden", checked.error());
      return false;
    }
    switch (checked->outcome) {
      case access::LoginOutcome::LoggedIn:
        req.viewer = checked->viewer.name;
        req.viewerRole = checked->viewer.role;
        return true;
      case access::LoginOutcome::Throttled:
        throttled(res);
        return false;
      case access::LoginOutcome::Rejected:
        unauthorized(res, kWrongLogin, true);
        return false;
    }
  }

  if (isPage(req)) {
    // The query goes along so that the login leads back to the same view. It is escaped as one
    // value, since an '&' in it would otherwise end `next`.
    const std::string back = req.query.empty() ? req.path : req.path + "?" + req.query;
    seeOther(res, back == "/" ? "/login" : "/login?next=" + formEscape(back));
    return false;
  }
  unauthorized(res, kLoginNeeded, basicAccepted(req));
  return false;
}

void handleLogin(HTTPResponse& res, const HTTPRequest& req, const WebSettings& settings, base::Logger& log) {
  if (req.method == "GET" || req.method == "HEAD") {
    const std::string next = safeReturnPath(QueryValues(req.query).get("next"));
    // Without accounts, or for a browser that has a session, the form only
    // sends it on.
    if (settings.access && alreadyAdmitted(req, *settings.access)) {
      seeOther(res, next);
      return;
    }
    renderForm(res, kStatusOK, {}, {}, next);
    return;
  }
  if (req.method != "POST") {
    res.set("Allow", "GET, HEAD, POST");
    plainTextError(res, kStatusMethodNotAllowed, "Method Not Allowed");
    return;
  }
  // Origin and encoding are tested before the body is read, so a refused post never reaches logIn
  // and cannot count there as a failed attempt.
  if (!sameOrigin(req)) {
    plainTextError(res, kStatusForbidden, kForeignOrigin);
    return;
  }
  if (!isFormEncoded(req)) {
    plainTextError(res, kStatusUnsupportedMediaType, "Formular erwartet (application/x-www-form-urlencoded)");
    return;
  }
  // A form body has the syntax of a query string, so the same parser reads both.
  const QueryValues form(req.body);
  const std::string user = form.get("user");
  // The field comes back from the client and may have been changed since the form was rendered, so
  // it is checked again.
  const std::string next = safeReturnPath(form.get("next"));
  if (!settings.access) {
    // Without accounts no login can succeed; the answer is the same as for a wrong password.
    renderForm(res, kStatusUnauthorized, kWrongLogin, user, next);
    return;
  }
  auto result = settings.access->logIn(user, form.get("password"), req.remoteAddress, true);
  if (!result) {
    httpError(res, log, "Anmeldung konnte nicht geprüft werden", result.error());
    return;
  }
  switch (result->outcome) {
    case access::LoginOutcome::LoggedIn:
      seeOther(res, next);
      res.set("Set-Cookie", sessionCookie(result->token, req.secure));
      return;
    case access::LoginOutcome::Throttled:
      // The name and return path are filled in again for the next try; the password is never sent
      // back.
      renderForm(res, kStatusTooManyRequests, kThrottled, user, next);
      res.set("Retry-After", std::to_string(std::chrono::seconds(access::LoginThrottle::kWindow).count()));
      return;
    case access::LoginOutcome::Rejected:
      renderForm(res, kStatusUnauthorized, kWrongLogin, user, next);
      return;
  }
}

void handleLogout(HTTPResponse& res, const HTTPRequest& req, const WebSettings& settings, base::Logger& log) {
  // Only POST logs out, so a mere link or an embedded image cannot end a session.
  if (req.method != "POST") {
    res.set("Allow", "POST");
    plainTextError(res, kStatusMethodNotAllowed, "Method Not Allowed");
    return;
  }
  if (!sameOrigin(req)) {
    plainTextError(res, kStatusForbidden, kForeignOrigin);
    return;
  }
  if (settings.access) {
    const std::string token = cookieValue(req.header("Cookie"), kSessionCookie);
    if (auto ended = settings.access->logOut(token); !ended) {
      httpError(res, log, "Abmelden fehlgeschlagen", ended.error());
      // The cookie is left in place here, so the browser still holds its token and can try again.
      return;
    }
  }
  seeOther(res, "/login");
  // Max-Age=0 makes the browser drop the cookie. Name and Path must match those in sessionCookie,
  // or the old one would stay.
  res.set("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                            (req.secure ? "; Secure" : ""));
}

}  // namespace rovelog
