#pragma once

// The map page at "/karte": one device's route over a time range, drawn in
// the browser by Leaflet from "/karte.geojson"; the library and the page's
// script are served by the viewer itself under "/karte/".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "trips/time_range.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

class Store;

// The template is parsed at the start of the program, so that a broken one
// stops it there rather than at the first request.
void prepareMapTemplate();

// The links of the range shortcuts ("Heute", "Gestern", "7 Tage") for `imei`
// at local time `nowSeconds`; `from` and `to` mark the one that is current.
struct RangeShortcut {
  std::string label;
  std::string url;
  bool current = false;
};
std::vector<RangeShortcut> rangeShortcuts(std::string_view imei, std::string_view from, std::string_view to,
                                          std::int64_t nowSeconds);

// The local calendar date `days` days from the one of `nowSeconds`, as
// "YYYY-MM-DD".
std::string localDate(std::int64_t nowSeconds, int days = 0);

// The value of a datetime-local input for a Unix millisecond: local
// "YYYY-MM-DDTHH:MM".
std::string localInputValue(std::int64_t unixMillis);

// The map's URL for `imei` over [from, to], the texts as given.
std::string mapURL(std::string_view imei, std::string_view from, std::string_view to);

// The offsets of local time from UTC over [fromMs, toMs]: the one at fromMs,
// then one at each change. The page's clock shows device times in the
// viewer's local time, as its inputs and popups do, whatever zone the browser
// is in.
struct ZoneOffset {
  std::int64_t fromMs = 0;
  std::int64_t offsetS = 0;  // local time minus UTC
  bool operator==(const ZoneOffset&) const = default;
};
std::vector<ZoneOffset> localOffsets(std::int64_t fromMs, std::int64_t toMs);
// As the page's script reads them: "[[fromMs,offsetS],…]".
std::string zoneOffsetsJSON(const std::vector<ZoneOffset>& offsets);

// The live stream a page follows: "/live", for `imei` when not empty, from
// just after record `afterID` (the newest one when the page was made), so that
// nothing stored meanwhile is missed.
std::string liveURL(std::string_view imei, std::int64_t afterID);

// The Content-Security-Policy of the map page: everything from the viewer
// itself, images also from the tile server of `tileURL` (none when empty).
std::string mapPolicy(std::string_view tileURL);

// The devices a page offers for choice: the known IMEIs and their names.
struct DeviceChoices {
  std::vector<std::string> imeis;
  std::map<std::string, std::string> names;
};
// Reads them; answers 500 and returns nullopt when the store fails.
std::optional<DeviceChoices> readDeviceChoices(HTTPResponse& res, Store& store, base::Logger& log);

// GET/HEAD /karte.
void handleMapPage(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log,
                   const WebSettings& settings);

// GET/HEAD /karte/{file}: the map library's script, style sheet and images
// and the page's script; false when `file` is none of them.
bool serveMapAsset(HTTPResponse& res, std::string_view file);

}  // namespace rovelog
