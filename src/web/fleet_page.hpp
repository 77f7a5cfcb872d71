#pragma once

// The fleet view at "/flotte": every device on a map and in a table, with its
// state, drawn in the browser from "/flotte.json" and kept current from the
// live stream; the page's script is served under "/flotte/", the map library
// under "/karte/".

#include <string_view>

#include "base/logger.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// The template is parsed at the start of the program, so that a broken one
// stops it there rather than at the first request.
void prepareFleetTemplate();

// GET/HEAD /flotte.
void handleFleetPage(HTTPResponse& res, const HTTPRequest& req, base::Logger& log, const WebSettings& settings);

// GET/HEAD /flotte/{file}: the page's script; false when `file` is not it.
bool serveFleetAsset(HTTPResponse& res, std::string_view file);

}  // namespace rovelog
