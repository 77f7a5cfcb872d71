#pragma once

// The value charts at "/verlauf": one device's values over a time range as
// line charts stacked on one time axis (uPlot, served under "/karte/"), with
// the hovered moment's position on a small map beside them; the data from
// "/verlauf.json" (web/chart_data.hpp), the page's script at
// "/verlauf/verlauf.js".

#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

class Store;

// The template is parsed at the start of the program, so that a broken one
// stops it there rather than at the first request.
void prepareChartTemplate();

// The page's URL for `imei` over [from, to] with the values `werte`, the
// texts as given; only the parameters that are set.
std::string chartURL(std::string_view imei, std::string_view from = {}, std::string_view to = {},
                     std::string_view werte = {});

// GET/HEAD /verlauf: without `imei` the device choice; 400 with one line for
// a range or values the data route would refuse.
void handleChartPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                     const WebSettings& settings);

// GET/HEAD /verlauf/{file}: the page's script; false for any other file.
bool serveChartAsset(HTTPResponse& res, std::string_view file);

}  // namespace rovelog
