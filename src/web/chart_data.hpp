#pragma once

// The data behind the value charts ("/verlauf"): one device's values over a
// time range in columns, at "/verlauf.json?imei=…&from=…&to=…&werte=sp,66".
//
//   {"imei", "fromMs", "toMs", "gapMs", "maxPoints", "records", "truncated",
//    "shownToMs", "t0", "t": [ms after t0, …], "gaps": [row, …], "lat": […],
//    "lon": […], "series": [{"key", "label", "unit", "values": […]}, …]}
//
// One row per record in device-time order; where two records lie more than
// the trips' gap (RouteRules::maxGapMs) apart, a row of nulls between them
// (at the middle of the gap, its index listed in "gaps") breaks every line
// there. "records" counts the records, "shownToMs" is the device time of the
// last one (null without any), "truncated" says that the range holds more
// than the maxPoints rows given. A value the record does
// not carry, or that is no number, is null; lat and lon are null without a
// position a map can show. Values are scaled by the IO id's multiplier into
// the unit given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "store/store.hpp"
#include "trips/time_range.hpp"
#include "web/web_routes.hpp"

namespace rovelog {

// The rows one answer holds at most (records and the rows that mark gaps): a
// day at one record a second is 86,400. Past it the answer ends there, with
// "truncated" and the last time shown, and the page says so.
inline constexpr std::size_t kChartMaxPoints = 200'000;
// The values one request may ask for (each one chart).
inline constexpr std::size_t kChartMaxValues = 8;
// The longest range one request may ask for.
inline constexpr std::int64_t kChartMaxRangeMs = 31LL * 24 * 60 * 60 * 1000;
// What the page shows without `werte`: speed and the external voltage.
inline constexpr std::string_view kChartDefaultValues = "sp,66";

// One value a chart can show: a record's own field or an IO key.
struct ChartValue {
  enum class Field { Speed, Altitude, Satellites, IO };
  Field field = Field::IO;
  std::string key = {};    // "sp", "alt", "sat" or the IO key ("66")
  std::string label = {};  // German: "Geschwindigkeit", "Bordspannung", "IO 9999"
  std::string unit = {};   // "km/h", "V"; empty where the value has none
  std::string multiplier = "1";  // the IO id's, as decimal text
  bool numeric = true;     // false for HEX and ASCII ids: their values are never numbers

  bool operator==(const ChartValue&) const = default;
};

// The value of one key: "sp", "alt", "sat" or a decimal IO key (its name and
// unit from the IO table; an id the table does not know is "IO <key>");
// nullopt for anything else.
std::optional<ChartValue> chartValue(std::string_view key);

// Reads `werte`: keys separated by commas (blanks around them ignored, each
// once, in the order given); empty: kChartDefaultValues. Fails with a German
// line for an unknown key, none at all, or more than kChartMaxValues.
base::Result<std::vector<ChartValue>> parseChartValues(std::string_view werte);

// The choices a device's page offers: the record's own fields, then each IO
// key of `ioKeys` whose values can be numbers (not HEX or ASCII ids), by id.
std::vector<ChartValue> chartChoices(const std::vector<std::string>& ioKeys);

// A value's text as a number scaled by `multiplier`, rounded to what a chart
// shows; nullopt for a text that is no decimal number or not finite.
std::optional<double> chartNumber(std::string_view text, std::string_view multiplier);

struct ChartQuery {
  std::string imei = {};
  TimeRange range = {};
  std::vector<ChartValue> values = {};
  std::size_t maxPoints = kChartMaxPoints;
};

// The JSON above, read in one scan of `session` (one snapshot).
base::Result<std::string> chartJSON(ReadSession& session, const ChartQuery& query);

// GET/HEAD /verlauf.json: 400 without `imei`, for a range that does not read
// or is longer than kChartMaxRangeMs, or for `werte` that parseChartValues
// refuses; 500 when the store fails.
void handleChartData(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log);

// The range of a chart request (`from`, `to` as on the map) within
// kChartMaxRangeMs; answers 400 with the reason otherwise.
std::optional<TimeRange> chartRange(HTTPResponse& res, std::string_view from, std::string_view to,
                                    std::int64_t nowMs);

}  // namespace rovelog
