// The value charts' data route on both kinds of database: one row per record
// in columns, rows of nulls across the gaps of the trips' rule, values that
// are no numbers left out, positions only with a fix; and its bounds.
#include "web/chart_data.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "store/store_backend_fixture.hpp"
#include "store/store_fixture.hpp"
#include "support/scoped_time_zone.hpp"
#include "trips/route.hpp"

namespace rovelog {
namespace {

using testing::Backend;
using testing::nameOf;

constexpr const char* kCar = "356307042441013";
constexpr const char* kVan = "490154203237518";
// 2026-12-17T08:00:00+01:00.
constexpr std::int64_t kStart = 1797490800000;
constexpr std::int64_t kSecond = 1000;
// Taken from the trips' rules rather than written out, so the expected rows move along if that
// rule changes.
constexpr std::int64_t kGap = RouteRules{}.maxGapMs;

// Each TEST_P runs once per database kind, with store_ supplied by the base fixture. Requests are
// answered in process by routeRequest.
class ChartDataTest : public testing::StoreBackendTest {
 protected:
  // A record refers to the raw message it came from, so the raw one is saved first and its id
  // passed on. A failed ASSERT leaves only this helper, not the calling test.
  void save(const std::string& imei, const Record& r) {
    const auto raw = store_->SaveRaw(imei + "/data", imei, "{}");
    ASSERT_TRUE(raw) << raw.error().message;
    const auto id = store_->SaveRecord(*raw, imei, r);
    ASSERT_TRUE(id) << id.error().message;
  }

  // Calls the router directly, so the target is parsed and dispatched as a request would be, but
  // no socket is involved.
  HTTPResponse get(const std::string& target) {
    HTTPResponse res;
    HTTPRequest req = parseTarget("GET", target);
    routeRequest(res, req, *store_, log_);
    return res;
  }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void.
  boost::json::value json(const std::string& target) {
    const HTTPResponse res = get(target);
    EXPECT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.get("Content-Type"), "application/json; charset=utf-8");
    boost::system::error_code ec;
    auto doc = boost::json::parse(res.body, ec);
    EXPECT_FALSE(ec) << res.body;
    return doc;
  }

  // The targets name local times: 08:00 equals kStart only at UTC+1.
  testing::ScopedTimeZone zone_{testing::kCentralEuropeanTime};
  base::Logger log_{[](std::string_view) {}};
};

// The latitude grows by a millionth of a degree per second, so records at different times have
// different positions, while the longitude stays at 13.4.
Record at(std::int64_t offsetMs, std::optional<double> speed, std::map<std::string, std::string> io = {}) {
  Record r;
  r.TS = kStart + offsetMs;
  r.Lat = 52.5 + static_cast<double>(offsetMs) / 1e9;
  r.Lon = 13.4;
  r.Speed = speed;
  r.Alt = 34.5;
  r.Sats = 11;
  r.IO = std::move(io);
  return r;
}

// A column as text per row: the number in its shortest form, or "null".
std::vector<std::string> column(const boost::json::value& array) {
  // to_number accepts integers and doubles alike, so the comparison does not depend on whether 40
  // was written as 40 or 40.0.
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) {
    if (v.is_null()) {
      out.push_back("null");
      continue;
    }
    char text[32];
    // to_chars writes no terminating zero, so the returned end bounds the string. The shortest
    // form of a double fits well within 32 characters.
    const auto end = std::to_chars(text, text + sizeof text, v.to_number<double>()).ptr;
    out.emplace_back(text, end);
  }
  return out;
}

TEST_P(ChartDataTest, RowsGapsAndValuesInColumns) {
  // Without a fix the record still gets its row: speed 0 and IO 66 are expected there, only the
  // position is null.
  Record noFix = at(20 * kSecond, 0, {{"66", "12790"}});
  noFix.Lat = 0;
  noFix.Lon = 0;
  // Out of order on purpose: the rows come in device time.
  save(kCar, at(10 * kSecond, 41.5, {{"66", "text"}, {"239", "1"}}));
  save(kCar, at(0, 40, {{"66", "12850"}, {"239", "1"}}));
  save(kCar, noFix);
  // Exactly the gap later: still one line.
  save(kCar, at(20 * kSecond + kGap, 30, {{"239", "0"}}));
  // A millisecond more than the gap after that: a row of nulls between.
  save(kCar, at(20 * kSecond + 2 * kGap + 1, 50, {{"66", "-12.5e1"}}));
  save(kVan, at(5 * kSecond, 99, {{"66", "1"}}));  // another device
  save(kCar, at(3 * kGap, 10));                    // past the range's end

  // The end of the range is exclusive. With a gap of five minutes, the record at 3 * kGap falls on
  // 08:15 exactly and is left out.
  const auto doc = json("/verlauf.json?imei=" + std::string(kCar) +
                        "&from=2026-12-17T08:00&to=2026-12-17T08:15&werte=sp,66,alt,sat,239");
  EXPECT_EQ(doc.at("imei").as_string(), kCar);
  // Seven records were saved; the other device's and the one at the end of the range do not count.
  // The row of nulls is no record either, so five records make six rows.
  EXPECT_EQ(doc.at("records").as_int64(), 5);
  EXPECT_FALSE(doc.at("truncated").as_bool());
  EXPECT_EQ(doc.at("gapMs").as_int64(), kGap);
  // t0 and shownToMs are absolute times, whereas the column t holds offsets from t0.
  EXPECT_EQ(doc.at("t0").as_int64(), kStart);
  EXPECT_EQ(doc.at("shownToMs").as_int64(), kStart + 20 * kSecond + 2 * kGap + 1);
  // Offset of the last record before the gap.
  const std::int64_t gapStart = 20 * kSecond + kGap;
  // The row of nulls lies halfway between its neighbours, rounded down: a distance of 300001 ms
  // puts it 150000 ms after gapStart.
  EXPECT_EQ(column(doc.at("t")),
            (std::vector<std::string>{"0", "10000", "20000", std::to_string(gapStart),
                                      std::to_string(gapStart + (kGap + 1) / 2), std::to_string(gapStart + kGap + 1)}));
  // Holds row indices, not times: row 4 is the one made of nulls.
  EXPECT_EQ(column(doc.at("gaps")), (std::vector<std::string>{"4"}));
  const auto& series = doc.at("series").as_array();
  ASSERT_EQ(series.size(), 5u);
  const auto values = [&series](std::size_t i) { return column(series[i].at("values")); };
  EXPECT_EQ(series[0].at("key").as_string(), "sp");
  EXPECT_EQ(series[0].at("label").as_string(), "Geschwindigkeit");
  EXPECT_EQ(series[0].at("unit").as_string(), "km/h");
  // A speed of 0 is a value and stays distinct from null.
  EXPECT_EQ(values(0), (std::vector<std::string>{"40", "41.5", "0", "30", "null", "50"}));
  // IO 66 in volts; a text is no number, a record without it has none.
  EXPECT_EQ(series[1].at("label").as_string(), "Bordspannung");
  EXPECT_EQ(series[1].at("unit").as_string(), "V");
  // Rows 0 and 2 scale 12850 and 12790 by 0.001, and -12.5e1 is -125, hence -0.125. Row 1 holds a
  // text, row 3 has no IO 66 and row 4 is the gap.
  EXPECT_EQ(values(1), (std::vector<std::string>{"12.85", "null", "12.79", "null", "null", "-0.125"}));
  EXPECT_EQ(series[2].at("unit").as_string(), "m");
  EXPECT_EQ(values(2)[0], "34.5");
  EXPECT_EQ(series[3].at("label").as_string(), "Satelliten");
  EXPECT_EQ(values(3)[4], "null");
  EXPECT_EQ(values(3)[5], "11");
  EXPECT_EQ(series[4].at("label").as_string(), "Zündung");
  // Rows 2 and 5 are null because those records carry no IO 239, row 4 because it is the gap.
  EXPECT_EQ(values(4), (std::vector<std::string>{"1", "1", "null", "0", "null", "null"}));
  // Positions only with a fix; none in the gap's row.
  const auto lat = column(doc.at("lat"));
  // Checked with ASSERT, since the lines below index into the column.
  ASSERT_EQ(lat.size(), 6u);
  EXPECT_NE(lat[0], "null");
  EXPECT_EQ(lat[2], "null");
  EXPECT_EQ(lat[4], "null");
  EXPECT_EQ(column(doc.at("lon"))[5], "13.4");
}

TEST_P(ChartDataTest, OneIOValueAloneAndNoneAtAll) {
  save(kCar, at(0, 40, {{"66", "12850"}, {"67", "4100"}}));
  save(kCar, at(kSecond, 41, {{"67", "4090"}}));
  // The same date at both ends covers that whole local day.
  auto doc = json("/verlauf.json?imei=" + std::string(kCar) + "&from=2026-12-17&to=2026-12-17&werte=67");
  ASSERT_EQ(doc.at("series").as_array().size(), 1u);
  EXPECT_EQ(column(doc.at("series").as_array()[0].at("values")), (std::vector<std::string>{"4.1", "4.09"}));
  // A HEX id's values are never numbers; a device without records has no rows.
  save(kCar, at(2 * kSecond, 41, {{"257", "1234"}}));
  // Rows come from the records in the range, whether or not they carry the chosen value, so there
  // are three. The value 1234 looks like a number but stays null because of the id's type.
  doc = json("/verlauf.json?imei=" + std::string(kCar) + "&from=2026-12-17&to=2026-12-17&werte=257");
  EXPECT_EQ(column(doc.at("series").as_array()[0].at("values")), (std::vector<std::string>{"null", "null", "null"}));
  // An unknown device is no error: json() expects status 200 here too.
  doc = json("/verlauf.json?imei=350000000000001&from=2026-12-17&to=2026-12-17");
  EXPECT_EQ(doc.at("records").as_int64(), 0);
  EXPECT_TRUE(doc.at("t0").is_null());
  EXPECT_TRUE(doc.at("shownToMs").is_null());
  EXPECT_TRUE(doc.at("t").as_array().empty());
  // The default series are listed even when there are no rows.
  ASSERT_EQ(doc.at("series").as_array().size(), 2u);  // speed and IO 66 unless asked otherwise
  EXPECT_EQ(doc.at("series").as_array()[1].at("key").as_string(), "66");
}

TEST_P(ChartDataTest, PastThePointBoundTheAnswerEndsAndSaysSo) {
  // Five rows a second apart fill a bound of five exactly.
  for (int i = 0; i < 5; ++i) save(kCar, at(i * kSecond, 40 + i));
  save(kCar, at(4 * kSecond + kGap + 1, 60));  // after a gap: two rows more
  auto session = store_->OpenReadSession();
  ASSERT_TRUE(session) << session.error().message;
  // The query is built by hand because the bound has to be small enough to reach with a few
  // records.
  ChartQuery query{kCar, {kStart, kStart + 2 * kGap}, *parseChartValues("sp"), 5};
  auto text = chartJSON(*session, query);
  ASSERT_TRUE(text) << text.error().message;
  auto doc = boost::json::parse(*text);
  EXPECT_TRUE(doc.at("truncated").as_bool());
  EXPECT_EQ(doc.at("records").as_int64(), 5);
  EXPECT_EQ(doc.at("maxPoints").as_int64(), 5);
  // The time of the last record that is in the answer, not the end of the range asked for, so a
  // reader can tell where the rest begins.
  EXPECT_EQ(doc.at("shownToMs").as_int64(), kStart + 4 * kSecond);
  // A gap and its record come together or not at all.
  query.maxPoints = 6;
  // Six would have room for the row of nulls but not for the record behind it, so the answer stops
  // at five rows and does not end in an empty one.
  doc = boost::json::parse(*chartJSON(*session, query));
  EXPECT_TRUE(doc.at("truncated").as_bool());
  EXPECT_EQ(doc.at("t").as_array().size(), 5u);
  // Seven is the five rows plus the gap's two. The bound counts rows, so seven rows hold six
  // records.
  query.maxPoints = 7;
  doc = boost::json::parse(*chartJSON(*session, query));
  EXPECT_FALSE(doc.at("truncated").as_bool());
  EXPECT_EQ(doc.at("t").as_array().size(), 7u);
  EXPECT_EQ(doc.at("records").as_int64(), 6);
}

TEST_P(ChartDataTest, RequestsOutsideTheBoundsGetOneLine) {
  const std::string device = "/verlauf.json?imei=" + std::string(kCar);
  // A date as the end takes in its whole day: 16 November to 17 December is 32 days. Own fields
  // and IO numbers count together, so sp with eight IO ids makes nine values and is refused.
  const struct {
    std::string target;
    unsigned status;
    std::string line;  // empty: any
  } cases[] = {
      {"/verlauf.json", 400, "imei fehlt\n"},
      {device + "&from=2026-11-01&to=2026-12-17", 400, "Zeitraum zu lang: höchstens 31 Tage\n"},
      // 31 days and the last one whole: too long; exactly 31 days are not.
      {device + "&from=2026-11-16&to=2026-12-17", 400, "Zeitraum zu lang: höchstens 31 Tage\n"},
      {device + "&from=2026-11-17&to=2026-12-17T00:00", 200, ""},
      {device + "&from=gestern", 400, ""},
      {device + "&werte=sp,1,2,3,4,5,6,7,8", 400, "zu viele Werte: höchstens 8 auf einmal\n"},
      {device + "&werte=sp,1,2,3,4,5,6,7", 200, ""},
      {device + "&werte=sp,tempo", 400, "unbekannter Wert „tempo“ (erwartet sp, alt, sat oder eine IO-Nummer)\n"},
      {device + "&werte=", 200, ""},  // the default
      {device + "&werte=,", 400, "keine Werte gewählt\n"},
  };
  for (const auto& c : cases) {
    const HTTPResponse res = get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target << ": " << res.body;
    // For cases without an expected line, the status alone is checked.
    if (!c.line.empty()) {
      EXPECT_EQ(res.body, c.line) << c.target;
    }
  }
}

// nameOf turns the backend into the readable part of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, ChartDataTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), nameOf);

// Items are trimmed, empty ones skipped and repeats dropped before the limit of eight applies, and
// the order of first mention is kept. A blank parameter means the default, but a lone comma is a
// choice of nothing and is refused.
TEST(ChartValues, ReadFromTheParameter) {
  const struct {
    std::string werte;
    std::vector<std::string> keys;  // empty: refused
  } cases[] = {
      {"", {"sp", "66"}},
      {"  ", {"sp", "66"}},
      {" sp , alt,sp,,sat", {"sp", "alt", "sat"}},
      {"66,67,9999", {"66", "67", "9999"}},
      {"1,2,3,4,5,6,7,8,1,2", {"1", "2", "3", "4", "5", "6", "7", "8"}},  // repeats do not count
      {"1,2,3,4,5,6,7,8,9", {}},
      {",", {}},
      {"speed", {}},
      {"-66", {}},
      {"66a", {}},
      {"12345678901", {}},
  };
  for (const auto& c : cases) {
    const auto values = parseChartValues(c.werte);
    if (c.keys.empty()) {
      EXPECT_FALSE(values) << c.werte;
      continue;
    }
    ASSERT_TRUE(values) << c.werte << ": " << values.error().message;
    std::vector<std::string> keys;
    for (const ChartValue& v : *values) keys.push_back(v.key);
    EXPECT_EQ(keys, c.keys) << c.werte;
  }
  // An id without a known name is still accepted: its label is built from the number and its unit
  // is empty.
  EXPECT_EQ(chartValue("9999")->label, "IO 9999");
  EXPECT_EQ(chartValue("9999")->unit, "");
  EXPECT_EQ(chartValue("16")->unit, "m");
  EXPECT_EQ(chartValue("239")->label, "Zündung");
  EXPECT_FALSE(chartValue("256")->numeric);  // ASCII
}

TEST(ChartValues, ChoicesAreTheOwnFieldsAndTheNumericIOKeys) {
  std::vector<std::string> keys;
  // The own fields come first, then the IO ids by numeric value: as text, 239 would come before
  // 66. 256 and 257 drop out because their types are not numeric.
  for (const ChartValue& v : chartChoices({"239", "256", "257", "66", "9999"})) keys.push_back(v.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sp", "alt", "sat", "66", "239", "9999"}));
}

TEST(ChartValues, NumbersOfTheTexts) {
  const struct {
    std::string text;
    std::string multiplier;
    std::optional<double> number;
  } cases[] = {
      {"12850", "0.001", 12.85},
      {"5", "10", 50},
      {"-3.5", "10", -35},
      {"+5", "1", 5},
      {"1e3", "1", 1000},
      {"12.3456789", "1", 12.3457},
      {"0.00004", "1", 0},
      {"1234567890123", "1", 1234567890123},
      {"abc", "1", std::nullopt},
      {"", "1", std::nullopt},
      {" 5", "1", std::nullopt},
      {"5 ", "1", std::nullopt},
      {"0x10", "1", std::nullopt},
      {"inf", "1", std::nullopt},
      {"nan", "1", std::nullopt},
      {"1e400", "1", std::nullopt},
      {"true", "1", std::nullopt},
      {"1.", "0.001", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto number = chartNumber(c.text, c.multiplier);
    EXPECT_EQ(number.has_value(), c.number.has_value()) << c.text;
    // Both sides are dereferenced below; if just one has a value, the line above has already
    // failed.
    if (number && c.number) {
      EXPECT_DOUBLE_EQ(*number, *c.number) << c.text;
    }
  }
}

}  // namespace
}  // namespace rovelog
