#pragma once

// The commands page at "/befehle": the record of the commands sent to the
// trackers (of one device with ?imei=), newest first, and for an account
// with the role admin a form that sends one. Commands that switch outputs
// or change settings (setdigout, setparam) ask for a confirmation first.
// Without accounts the viewer is read-only: the page shows no form.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

class Store;

inline constexpr std::string_view kCommandsPath = "/befehle";
inline constexpr std::int64_t kCommandPageRows = 200;

void prepareCommandsTemplate();

// The token a form of the session `sessionToken` carries, so that a POST
// made by another site (which cannot read the page) is refused.
std::string commandFormToken(std::string_view sessionToken);

// GET/HEAD /befehle.
void handleCommandsPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                        const WebSettings& settings);

// POST /befehle (imei, text, token, confirm): 403 for a viewer who may not
// send, a form from elsewhere or a wrong token; 400 with one line for an
// unfit IMEI or text; the confirmation page for a command that asks for
// one; else the command is sent and the answer is 303 to the device's page.
void handleCommandPost(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                       const WebSettings& settings);

}  // namespace rovelog
