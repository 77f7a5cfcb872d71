/*
 * Answers a request for chart data with JSON made of parallel columns: time, position and one
 * series per chosen value. handleChartData checks the parameters through chartRange and
 * parseChartValues, opens a read session and lets chartJSON scan the records once, appending to
 * the columns row by row. Entry i of the time, position and value columns belongs to the same row,
 * so a missing value is written as null and never skipped. chartValue turns a key into its label,
 * unit and multiplier, both for requests and for the list chartChoices builds; chartNumber turns
 * stored IO text into numbers.
 */
#include "web/chart_data.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "base/json_write.hpp"
#include "tracker/avl_ids.hpp"
#include "tracker/io_names.hpp"
#include "trips/route.hpp"
#include "web/map_data.hpp"
#include "web/web_url.hpp"

namespace rovelog {

namespace {

// Decimals a chart's value keeps: a tenth of a millivolt, a ten-thousandth of
// a km/h; what lies below draws no pixel.
constexpr double kValueScale = 1e4;
// Beyond this a value is written as it is: scaling it would lose digits.
constexpr double kRoundedBelow = 1e11;
// A position to five decimals: about a metre, enough to set a marker.
constexpr double kPositionScale = 1e5;

struct OwnField {
  std::string_view key;
  ChartValue::Field field;
  std::string_view label;
  std::string_view unit;
};

constexpr OwnField kOwnFields[] = {
    {"sp", ChartValue::Field::Speed, "Geschwindigkeit", "km/h"},
    {"alt", ChartValue::Field::Altitude, "Höhe", "m"},
    {"sat", ChartValue::Field::Satellites, "Satelliten", ""},
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes the shortest text that reads back as the same double. Infinity or NaN would come out as
// words JSON doesn't know, so callers must pass finite values.
void appendNumber(std::string& out, double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc{}) {
    out += "null";
    return;
  }
  out.append(text, end);
}

// With scale 1e4, 12.34567 becomes 123456.7, rounds to 123457 and is written as 12.3457.
void appendRounded(std::string& out, double value, double scale) {
  if (std::fabs(value) < kRoundedBelow) value = std::round(value * scale) / scale;
  if (value == 0) value = 0;  // no "-0"
  appendNumber(out, value);
}

// One column of the answer, written as the rows come.
struct Column {
  // Starts with the bracket, so a length above 1 means a value is already there and the next one
  // needs a comma. The closing bracket is added by take in chartJSON.
  std::string text = "[";
  void comma() {
    if (text.size() > 1) text += ',';
  }
  void null() {
    comma();
    text += "null";
  }
};

}  // namespace

// The record's own keys win; otherwise the key must be 1 to 10 digits. An id the table doesn't
// have is still accepted, labelled "IO " plus its key, with the other members at their defaults.
// Table ids that are neither unsigned nor signed stay valid keys but are marked as not numeric.
std::optional<ChartValue> chartValue(std::string_view key) {
  for (const OwnField& own : kOwnFields) {
    if (own.key == key) return ChartValue{own.field, std::string(own.key), std::string(own.label), std::string(own.unit)};
  }
  if (!allDigits(key) || key.size() > 10) return std::nullopt;
  ChartValue value;
  value.key = std::string(key);
  if (const AVLID* id = findAVLID(key)) {
    value.label = std::string(id->displayName());
    value.unit = std::string(id->unit);
    value.multiplier = std::string(id->multiplier);
    value.numeric = id->type == AVLType::Unsigned || id->type == AVLType::Signed;
  } else {
    value.label = "IO " + value.key;
  }
  return value;
}

// Reads a comma-separated list and keeps its order. "sp, 66,,sp" gives sp and 66: blanks are
// trimmed, empty pieces skipped, repeats dropped. One unknown key fails the whole list.
base::Result<std::vector<ChartValue>> parseChartValues(std::string_view werte) {
  if (trimBlanks(werte).empty()) werte = kChartDefaultValues;
  std::vector<ChartValue> out;
  while (true) {
    const std::size_t comma = werte.find(',');
    const std::string_view key = trimBlanks(werte.substr(0, comma));
    if (!key.empty()) {
      auto value = chartValue(key);
      if (!value) return base::fail("unbekannter Wert „" + std::string(key) + "“ (erwartet sp, alt, sat oder eine IO-Nummer)");
      // Repeats are sorted out before the limit is checked, so they don't count towards it.
      if (std::none_of(out.begin(), out.end(), [&key](const ChartValue& v) { return v.key == key; })) {
        if (out.size() == kChartMaxValues)
          return base::fail("zu viele Werte: höchstens " + std::to_string(kChartMaxValues) + " auf einmal");
        out.push_back(std::move(*value));
      }
    }
    if (comma == std::string_view::npos) break;
    werte.remove_prefix(comma + 1);
  }
  if (out.empty()) return base::fail("keine Werte gewählt");
  return out;
}

std::vector<ChartValue> chartChoices(const std::vector<std::string>& ioKeys) {
  std::vector<ChartValue> out;
  for (const OwnField& own : kOwnFields) out.push_back(*chartValue(own.key));
  std::vector<ChartValue> io;
  for (const std::string& key : ioKeys) {
    auto value = chartValue(key);
    if (value && value->numeric) io.push_back(std::move(*value));
  }
  // By id, as the IO table lists them.
  std::sort(io.begin(), io.end(), [](const ChartValue& a, const ChartValue& b) {
    // Digits without leading zeros sort by value this way: "66" comes before "239", where a plain
    // text comparison would put it after.
    return a.key.size() != b.key.size() ? a.key.size() < b.key.size() : a.key < b.key;
  });
  out.insert(out.end(), std::make_move_iterator(io.begin()), std::make_move_iterator(io.end()));
  return out;
}

std::optional<double> chartNumber(std::string_view text, std::string_view multiplier) {
  std::optional<std::string> scaled;
  if (multiplier != "1") {
    scaled = scaleDecimal(text, multiplier);
    if (!scaled) return std::nullopt;
    // Now a view into scaled, which therefore has to outlive the parsing below.
    text = *scaled;
  }
  // The decimal form only: no "inf", "nan", hex digits or blanks.
  std::size_t i = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  // from_chars accepts a minus but no plus.
  if (text[0] == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A rest such as the unit in "12 V" fails, and so does a number too large for a double.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  if (std::fabs(value) < kRoundedBelow) value = std::round(value * kValueScale) / kValueScale;
  return value;
}

// Each record taken adds one row, and a gap of more than gapMs adds a row of nulls before it; both
// count towards maxPoints. A failed read returns the error and drops the columns.
base::Result<std::string> chartJSON(ReadSession& session, const ChartQuery& query) {
  const std::int64_t gapMs = RouteRules{}.maxGapMs;
  RecordScan scan(query.imei, query.range.fromMs, query.range.toMs, RecordScan::IO::None);
  std::size_t ioValues = 0;
  for (const ChartValue& v : query.values) {
    if (v.field != ChartValue::Field::IO) continue;
    ++ioValues;
    scan.ioKey = v.key;
  }
  // Asks for no more IO values than needed: none, the one key, or all of them once two or more are
  // chosen.
  if (ioValues == 1) scan.io = RecordScan::IO::OneKey;
  if (ioValues > 1) scan.io = RecordScan::IO::All;
  if (ioValues != 1) scan.ioKey.clear();

  Column times, lats, lons, gaps;
  std::vector<Column> values(query.values.size());
  std::size_t rows = 0;
  std::size_t records = 0;
  bool truncated = false;
  std::optional<std::int64_t> t0;
  std::int64_t last = 0;
  const auto addTime = [&](std::int64_t ts) {
    times.comma();
    times.text += std::to_string(elapsedMs(*t0, ts));
  };
  const auto read = session.scanRecords(scan, [&](const ScannedRecord& row) {
    const Record& r = row.record;
    // Measured from the record before, so the scan must deliver records in rising device time.
    const bool gap = t0 && elapsedMs(last, r.TS) > gapMs;
    // A gap row and its record go in together or not at all, so the last row is never a gap. With
    // maxPoints 100 and 99 rows written, a record after a gap no longer fits.
    if (rows + (gap ? 2 : 1) > query.maxPoints) {
      truncated = true;
      return false;
    }
    if (!t0) t0 = r.TS;
    if (gap) {
      // Halfway between the neighbours: between 0 and 600000 the row gets 300000. This needs the
      // old last, which is updated only below.
      addTime(last + elapsedMs(last, r.TS) / 2);
      lats.null();
      lons.null();
      for (Column& c : values) c.null();
      gaps.comma();
      gaps.text += std::to_string(rows);
      ++rows;
    }
    addTime(r.TS);
    last = r.TS;
    const RoutePoint point = routePoint(r);
    if (point.drawable) {
      lats.comma();
      appendRounded(lats.text, point.lat, kPositionScale);
      lons.comma();
      appendRounded(lons.text, point.lon, kPositionScale);
    } else {
      lats.null();
      lons.null();
    }
    for (std::size_t i = 0; i < query.values.size(); ++i) {
      const ChartValue& v = query.values[i];
      std::optional<double> number;
      switch (v.field) {
        case ChartValue::Field::Speed:
          if (r.Speed && std::isfinite(*r.Speed)) number = *r.Speed;
          break;
        case ChartValue::Field::Altitude:
          if (r.Alt && std::isfinite(*r.Alt)) number = *r.Alt;
          break;
        case ChartValue::Field::Satellites:
          if (r.Sats) number = static_cast<double>(*r.Sats);
          break;
        case ChartValue::Field::IO:
          // Digits under an id that isn't numeric are no measurement, so the row gets null.
          if (!v.numeric) break;
          if (const auto it = r.IO.find(v.key); it != r.IO.end()) number = chartNumber(it->second, v.multiplier);
          break;
      }
      Column& c = values[i];
      if (number) {
        c.comma();
        appendRounded(c.text, *number, kValueScale);
      } else {
        c.null();
      }
    }
    ++rows;
    ++records;
    return true;
  });
  if (!read) return base::fail(std::move(read.error()));

  // The columns go into the answer one by one, each freed once it is in.
  std::string out;
  // name carries the punctuation and key that go before the column. Swapping releases the memory,
  // which clear() would keep; a column can be taken only once.
  const auto take = [&out](std::string_view name, Column& c) {
    out += name;
    out += c.text;
    out += ']';
    std::string().swap(c.text);
  };
  out += "{\"imei\":";
  base::json::appendString(out, query.imei);
  out += ",\"fromMs\":" + std::to_string(query.range.fromMs);
  out += ",\"toMs\":" + std::to_string(query.range.toMs);
  out += ",\"gapMs\":" + std::to_string(gapMs);
  out += ",\"maxPoints\":" + std::to_string(query.maxPoints);
  out += ",\"records\":" + std::to_string(records);
  out += truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  out += ",\"shownToMs\":";
  // The time of the last record written, which tells where the data ends when truncated; null when
  // there was no record.
  out += t0 ? std::to_string(last) : "null";
  out += ",\"t0\":";
  out += t0 ? std::to_string(*t0) : "null";
  take(",\"t\":", times);
  take(",\"gaps\":", gaps);
  take(",\"lat\":", lats);
  take(",\"lon\":", lons);
  out += ",\"series\":[";
  for (std::size_t i = 0; i < query.values.size(); ++i) {
    const ChartValue& v = query.values[i];
    if (i) out += ',';
    out += "{\"key\":";
    base::json::appendString(out, v.key);
    out += ",\"label\":";
    base::json::appendString(out, v.label);
    out += ",\"unit\":";
    base::json::appendString(out, v.unit);
    take(",\"values\":", values[i]);
    out += '}';
  }
  out += "]}";
  return out;
}

// On failure the 400 response is already written, so the caller only has to return.
std::optional<TimeRange> chartRange(HTTPResponse& res, std::string_view from, std::string_view to,
                                    std::int64_t nowMs) {
  auto range = parseTimeRange(from, to, nowMs);
  if (!range) {
    plainTextError(res, 400, range.error().message);
    return std::nullopt;
  }
  if (elapsedMs(range->fromMs, range->toMs) > kChartMaxRangeMs) {
    plainTextError(res, 400,
                   "Zeitraum zu lang: höchstens " + std::to_string(kChartMaxRangeMs / (24 * 60 * 60 * 1000)) + " Tage");
    return std::nullopt;
  }
  return *range;
}

// The parameters are checked before the store is opened, and the status becomes 200 only once the
// whole body exists, so a failed read can still be answered with an error.
void handleChartData(HTTPResponse& res, const HTTPRequest& req, Store& store, base::Logger& log) {
  const QueryValues params(req.query);
  ChartQuery query;
  query.imei = params.get("imei");
  if (query.imei.empty()) {
    plainTextError(res, 400, "imei fehlt");
    return;
  }
  const auto range = chartRange(res, params.get("from"), params.get("to"), nowMillis());
  if (!range) return;
  query.range = *range;
  auto values = parseChartValues(params.get("werte"));
  if (!values) {
    plainTextError(res, 400, values.error().message);
    return;
  }
  query.values = std::move(*values);
  auto session = store.OpenReadSession();
  if (!session) {
    httpError(res, log, "Datensätze nicht lesbar", session.error());
    return;
  }
  auto body = chartJSON(*session, query);
  if (!body) {
    httpError(res, log, "Datensätze nicht lesbar", body.error());
    return;
  }
  res.status = 200;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Cache-Control", "no-store");
  res.body = std::move(*body);
}

}  // namespace rovelog
