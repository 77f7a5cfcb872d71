#pragma once

// The viewer's login: the gate every request passes once an account exists,
// the login form at /login and the logout at /logout (a POST).

#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// The cookie that carries a session's token.
inline constexpr std::string_view kSessionCookie = "rovelog_session";
// What a login form may send; a larger body is answered 413 before it is read.
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024;

// Where a login sends the browser back to: `next` when it is a path on this
// viewer (it begins with one "/" and holds no line break), else "/".
std::string safeReturnPath(std::string_view next);

// The value of the cookie `name` in a Cookie header field; empty without it.
std::string cookieValue(std::string_view cookieHeader, std::string_view name);

// Whether the request may go on to its route. Without accounts every request
// may. Otherwise it needs a valid session cookie or, over HTTPS or from this
// machine, HTTP Basic credentials of an account; then `req.viewer` is set.
// When it may not, `res` holds the answer: a browser asking for a page is
// sent to /login (303), anything else gets 401.
// Whether a POST comes from a page of this viewer (or from no browser): by its Origin.
bool sameOrigin(const HTTPRequest& req);

bool admitRequest(HTTPResponse& res, HTTPRequest& req, const WebSettings& settings, base::Logger& log);

// GET, HEAD and POST /login; POST /logout.
void handleLogin(HTTPResponse& res, const HTTPRequest& req, const WebSettings& settings, base::Logger& log);
void handleLogout(HTTPResponse& res, const HTTPRequest& req, const WebSettings& settings, base::Logger& log);

}  // namespace rovelog
