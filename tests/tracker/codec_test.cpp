#include "tracker/codec.hpp"
#include "tracker/decoded_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace rovelog {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xef\xbf\xbd";

constexpr std::string_view kRecordObject =
    R"({"ts":1700000000000,"pr":1,"latlng":"54.68,25.28","alt":112,"ang":271,"sat":12,"sp":43,"evt":0,"239":1})";

Record fullRecord() {
  Record r;
  r.TS = 1700000000000;
  r.Priority = 1;
  r.Lat = 54.68;
  r.Lon = 25.28;
  r.Alt = 112;
  r.Angle = 271;
  r.Sats = 12;
  r.Speed = 43;
  r.Event = 0;
  r.IO = {{"239", "1"}};
  return r;
}

Record tsOnly(std::int64_t ts, std::map<std::string, std::string> io = {}) {
  Record r;
  r.TS = ts;
  r.IO = std::move(io);
  return r;
}

std::string wrapped(std::string_view reported) {
  return R"({"state":{"reported":)" + std::string(reported) + "}}";
}

struct DecodeCase {
  std::string name;
  std::string payload;
  std::vector<Record> records;
};

TEST(ParseCodecJSON, AcceptedShapes) {
  const std::string rec(kRecordObject);
  const std::vector<DecodeCase> cases = {
      {"state/reported object", wrapped(rec), {fullRecord()}},
      {"bare record object", rec, {fullRecord()}},
      {"array of records", R"([{"ts":1},{"ts":2}])", {tsOnly(1), tsOnly(2)}},
      {"reported array", wrapped(R"([{"ts":1},{"ts":2},{"ts":3}])"), {tsOnly(1), tsOnly(2), tsOnly(3)}},
      {"reported wrapped twice", wrapped(wrapped(R"({"ts":5})")), {tsOnly(5)}},
      {"element without ts skipped", R"([{"a":1},{"ts":7}])", {tsOnly(7)}},
      {"null elements skipped", R"([null,{"ts":7},null])", {tsOnly(7)}},
      {"ts as string", R"({"ts":"1700000000000"})", {tsOnly(1700000000000)}},
      {"ts with plus sign", R"({"ts":"+12"})", {tsOnly(12)}},
      {"ts negative string", R"({"ts":"-12"})", {tsOnly(-12)}},
      {"ts null is zero", R"({"ts":null})", {tsOnly(0)}},
      {"ts largest", R"({"ts":9223372036854775807})", {tsOnly(INT64_MAX)}},
      {"ts escaped digits", R"({"ts":"\u0031\u0032"})", {tsOnly(12)}},
      {"own ts ignored when reported",
       R"({"ts":1,"state":{"reported":{"ts":2}}})",
       {tsOnly(2)}},
      {"state string is an IO key", R"({"ts":1,"state":"on"})", {tsOnly(1, {{"state", "on"}})}},
      {"state number is an IO key", R"({"ts":1,"state":3})", {tsOnly(1, {{"state", "3"}})}},
      {"state array is an IO key", R"({"ts":1,"state":[1, 2]})", {tsOnly(1, {{"state", "[1, 2]"}})}},
      {"state without reported", R"({"ts":1,"state":{"desired":{}}})",
       {tsOnly(1, {{"state", R"({"desired":{}})"}})}},
      {"state null", R"({"ts":1,"state":null})", {tsOnly(1, {{"state", ""}})}},
      {"last state counts", R"({"ts":1,"state":{"reported":{"ts":2}},"state":7})", {tsOnly(1, {{"state", "7"}})}},
      {"last reported counts", wrapped(R"({"ts":2}, "reported":{"ts":3})"),
       {tsOnly(3)}},
      {"white space around", " \t\r\n" + rec + "\n\n", {fullRecord()}},
      {"unicode white space around", "\xc2\xa0\xe2\x80\x83" + rec + "\xe3\x80\x80\x0b", {fullRecord()}},
      {"keys are case-sensitive", R"({"ts":1,"TS":2,"Sp":3})", {tsOnly(1, {{"TS", "2"}, {"Sp", "3"}})}},
      {"escaped reserved key is reserved", R"({"\u0074s":4,"s\u0070":5})",
       [] {
         Record r = tsOnly(4);
         r.Speed = 5;
         return std::vector<Record>{r};
       }()},
  };
  for (const auto& c : cases) {
    const auto records = parseCodecJSON(c.payload);
    ASSERT_TRUE(records) << c.name << ": " << records.error().message;
    EXPECT_EQ(*records, c.records) << c.name;
  }
}

TEST(ParseCodecJSON, FieldConversions) {
  struct Case {
    std::string name;
    std::string members;  // appended to {"ts":1,
    Record expected;
  };
  const auto with = [](auto set) {
    Record r = tsOnly(1);
    set(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"speed string, sats fraction", R"("sp":"43.5","sat":12.0)", with([](Record& r) { r.Speed = 43.5; })},
      {"int field 1.0 and 1e2 absent", R"("pr":1.0,"evt":1e2)", tsOnly(1)},
      {"int field from string", R"("pr":"7","evt":"-3","sat":"+4")", with([](Record& r) {
         r.Priority = 7;
         r.Event = -3;
         r.Sats = 4;
       })},
      {"int field unreadable string", R"("pr":"7.0","evt":" 3","sat":"")", tsOnly(1)},
      {"int field beyond 64 bits", R"("pr":9223372036854775808,"evt":"-9223372036854775809")", tsOnly(1)},
      {"int field bool/object/array", R"("pr":true,"evt":{},"sat":[1])", tsOnly(1)},
      {"null gives zero", R"("sp":null,"pr":null,"alt":null)", with([](Record& r) {
         r.Speed = 0;
         r.Priority = 0;
         r.Alt = 0;
       })},
      {"float field 1e400 absent", R"("alt":1e400,"ang":-1e400)", tsOnly(1)},
      {"float field tiny is zero", R"("alt":1e-400)", with([](Record& r) { r.Alt = 0; })},
      {"float field big integer", R"("alt":123456789012345678901234567890)",
       with([](Record& r) { r.Alt = 123456789012345678901234567890.0; })},
      {"float field exponent", R"("ang":2.5E2)", with([](Record& r) { r.Angle = 250; })},
      {"float field false", R"("sp":false)", tsOnly(1)},
      {"float field hex string", R"("sp":"0x1.8p1")", with([](Record& r) { r.Speed = 3; })},
      {"float field decimal comma", R"("sp":"43,5")", tsOnly(1)},
      {"latlng", R"("latlng":"54.68,25.28")", with([](Record& r) {
         r.Lat = 54.68;
         r.Lon = 25.28;
       })},
      {"latlng with blanks", R"("latlng":" 54.68 ,  25.28\t")", with([](Record& r) {
         r.Lat = 54.68;
         r.Lon = 25.28;
       })},
      {"latlng zero", R"("latlng":"0,0")", with([](Record& r) {
         r.Lat = 0;
         r.Lon = 0;
       })},
      {"latlng semicolon", R"("latlng":"54.68;25.28")", tsOnly(1)},
      {"latlng number", R"("latlng":54.68)", tsOnly(1)},
      {"latlng three numbers", R"("latlng":"1,2,3")", tsOnly(1)},
      {"latlng decimal comma", R"("latlng":"54,68,25,28")", tsOnly(1)},
      {"latlng one part empty", R"("latlng":",25.28")", tsOnly(1)},
      {"latlng null", R"("latlng":null)", tsOnly(1)},
      {"latlng last one counts", R"("latlng":"1,2","latlng":"x")", tsOnly(1)},
      {"duplicate key last wins", R"("sp":1,"sp":2,"66":"a","66":"b")", with([](Record& r) {
         r.Speed = 2;
         r.IO = {{"66", "b"}};
       })},
      {"duplicate key last unreadable", R"("sp":1,"sp":"x")", tsOnly(1)},
      {"IO values", R"("66":12.50,"iccid":"8937\"x","x":{"a": [1,2]},"n":null,"b":true,"e":-0E-0)",
       tsOnly(1, {{"66", "12.50"}, {"iccid", "8937\"x"}, {"x", R"({"a": [1,2]})"}, {"n", ""}, {"b", "true"},
                  {"e", "-0E-0"}})},
      {"IO unicode escape", R"("name":"\u00e4\ud83d\ude00")", tsOnly(1, {{"name", "ä😀"}})},
      {"IO unpaired surrogate", R"("name":"a\ud800b")", tsOnly(1, {{"name", "a" + kFffd + "b"}})},
      {"invalid UTF-8 decoded as U+FFFD", "\"k\xff\":\"v\xfe\",\"o\":[\"\xff\"]",
       tsOnly(1, {{"k" + kFffd, "v" + kFffd}, {"o", "[\"\xff\"]"}})},
      {"ts repeated, last counts", R"("ts":2)", tsOnly(2)},
      {"duplicates among escaped keys", R"("\u0061":1,"b":0,"a":2,"\u0062":3,"a\u0000":4,"a":5,"a\u0000":6)",
       tsOnly(1, {{"a", "5"}, {"b", "3"}, {"a\0"s, "6"}})},
      {"long keys sharing eight bytes", R"("abcdefgh1":1,"abcdefgh0":2,"abcdefgh":3,"abcdefgh1":4)",
       tsOnly(1, {{"abcdefgh1", "4"}, {"abcdefgh0", "2"}, {"abcdefgh", "3"}})},
      {"keys beyond ASCII order by bytes", "\"\u00e4\":1,\"z\":2,\"\u00e4\":3",
       tsOnly(1, {{"ä", "3"}, {"z", "2"}})},
  };
  for (const auto& c : cases) {
    const std::string payload = R"({"ts":1,)" + c.members + "}";
    const auto records = parseCodecJSON(payload);
    ASSERT_TRUE(records) << c.name << ": " << records.error().message;
    ASSERT_EQ(records->size(), 1u) << c.name;
    EXPECT_EQ(records->front(), c.expected) << c.name << " " << payload;
  }
}

// Records of one batch whose IO keys come in the same order, in another
// order, with duplicates, or are other keys in an order that happens to fit:
// each record's IO map is its own, whatever the record before it held.
TEST(ParseCodecJSON, BatchRecordsWithChangingIOKeys) {
  const struct {
    std::string members;  // appended to {"ts":1,
    std::map<std::string, std::string> io;
  } records[] = {
      {R"("b":"1","a":"2","c":"3")", {{"a", "2"}, {"b", "1"}, {"c", "3"}}},
      {R"("b":"4","a":"5","c":"6")", {{"a", "5"}, {"b", "4"}, {"c", "6"}}},
      {R"("c":"1","a":"2","b":"3")", {{"a", "2"}, {"b", "3"}, {"c", "1"}}},
      {R"("c":"1","a":"2","a":"3")", {{"a", "3"}, {"c", "1"}}},
      {R"("x":"1","a":"2","y":"3")", {{"a", "2"}, {"x", "1"}, {"y", "3"}}},
      {R"("z":"1","c":"2","d":"3")", {{"c", "2"}, {"d", "3"}, {"z", "1"}}},
      {R"("abcdefgh2":"1","abcdefgh1":"2","abcdefgh1":"3")", {{"abcdefgh1", "3"}, {"abcdefgh2", "1"}}},
      {R"("abcdefgh1":"4","abcdefgh2":"5","abcdefgh0":"6")",
       {{"abcdefgh0", "6"}, {"abcdefgh1", "4"}, {"abcdefgh2", "5"}}},
      {R"("q":"1")", {{"q", "1"}}},
      {R"("r":"2")", {{"r", "2"}}},
  };
  std::string payload = "[";
  std::vector<Record> expected;
  for (const auto& r : records) {
    if (payload.size() > 1) payload += ",";
    payload += R"({"ts":1,)" + r.members + "}";
    expected.push_back(tsOnly(1, r.io));
  }
  payload += "]";
  const auto decoded = parseCodecJSON(payload);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, expected);
}

TEST(ParseCodecJSON, ManyIOKeysAreKept) {
  std::string payload = R"({"ts":1)";
  std::map<std::string, std::string> io;
  for (int i = 0; i < 5000; ++i) {  // beyond what the decoder keeps between records
    payload += ",\"" + std::to_string(i) + "\":" + std::to_string(i * 3);
    io[std::to_string(i)] = std::to_string(i * 3);
  }
  payload += "}";
  const auto records = parseCodecJSON(payload);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->front(), tsOnly(1, io));
}

TEST(ParseCodecJSON, Failures) {
  enum Kind { empty, noRecords, jsonError };
  const struct {
    std::string name;
    std::string payload;
    Kind kind;
  } cases[] = {
      {"empty", "", empty},
      {"white space only", " \t\r\n", empty},
      {"unicode white space only", "\xc2\xa0\xe3\x80\x80\x0b\x0c", empty},
      {"empty array", "[]", noRecords},
      {"empty object", "{}", noRecords},
      {"null", "null", noRecords},
      {"array of null", "[null]", noRecords},
      {"ts fraction", R"({"ts":1.5})", noRecords},
      {"ts exponent", R"({"ts":1e3})", noRecords},
      {"ts date text", R"({"ts":"2024-01-01T00:00:00Z"})", noRecords},
      {"ts with blank inside string", R"({"ts":" 12"})", noRecords},
      {"ts with trailing blank", R"({"ts":"12 "})", noRecords},
      {"ts too large", R"({"ts":9223372036854775808})", noRecords},
      {"ts bool", R"({"ts":true})", noRecords},
      {"ts object", R"({"ts":{}})", noRecords},
      {"ts underscore", R"({"ts":"1_000"})", noRecords},
      {"state without reported", R"({"state":{"desired":{"ts":1}}})", noRecords},
      {"reported null", wrapped("null"), noRecords},
      {"array elements not unwrapped", "[" + wrapped(R"({"ts":1})") + "]", noRecords},
      {"not JSON", "hello", jsonError},
      {"trailing text", R"({"ts":1} x)", jsonError},
      {"two values", R"({"ts":1}{"ts":2})", jsonError},
      {"syntax error in ignored part", R"({"ts":1,"x":[1,,2]})", jsonError},
      {"top-level number", "42", jsonError},
      {"top-level string", "\"{}\"", jsonError},
      {"top-level true", "true", jsonError},
      {"array element number", R"([{"ts":1},2])", jsonError},
      {"array element array", R"([[{"ts":1}]])", jsonError},
      {"reported number", wrapped("5"), jsonError},
      {"reported string", wrapped(R"("{\"ts\":1}")"), jsonError},
      {"reported array with number", wrapped(R"([{"ts":1},3])"), jsonError},
      {"deep nesting", std::string(100'000, '['), jsonError},
      {"deep objects", R"({"a":)" + std::string(100'000, '{'), jsonError},
      {"byte order mark", "\xef\xbb\xbf{\"ts\":1}", jsonError},
      {"invalid UTF-8 outside strings", "{\"ts\":1}\xff", jsonError},
  };
  for (const auto& c : cases) {
    const auto records = parseCodecJSON(c.payload);
    ASSERT_FALSE(records) << c.name;
    const base::Error& e = records.error();
    switch (c.kind) {
      case empty:
        EXPECT_EQ(e.message, "leerer Payload") << c.name;
        EXPECT_TRUE(e.is(kCodecErrorDomain, kEmptyPayloadCode)) << c.name;
        break;
      case noRecords:
        EXPECT_EQ(e.message, "keine AVL-Datensaetze im Payload gefunden") << c.name;
        EXPECT_TRUE(e.is(kCodecErrorDomain, kNoRecordsCode)) << c.name;
        break;
      case jsonError:
        EXPECT_EQ(e.domain, base::json::kErrorDomain) << c.name << ": " << e.message;
        EXPECT_TRUE(e.message.starts_with("ungültiges JSON an Position ")) << c.name << ": " << e.message;
        break;
    }
  }
}

TEST(ParseCodecJSON, ErrorPositionCountsFromThePayloadStart) {
  const auto records = parseCodecJSON("  [1]");
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message, "ungültiges JSON an Position 3: Objekt erwartet, Zahl gefunden");
  const auto syntax = parseCodecJSON("\n{\"ts\":}");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message, "ungültiges JSON an Position 7: unerwartetes Zeichen");
}

TEST(ParseCodecJSON, LargePayloadDecodes) {
  std::string payload = "[";
  const int kRecords = 20'000;
  for (int i = 0; i < kRecords; ++i) {
    if (i) payload += ',';
    payload += R"({"ts":)" + std::to_string(i) +
               R"(,"latlng":"54.68,25.28","sp":43,"239":1,"240":0,"21":5,"200":0,"69":1,"181":12,"182":8,"66":12500,"24":43})";
  }
  payload += "]";
  ASSERT_GT(payload.size(), 2'000'000u);
  const auto records = parseCodecJSON(payload);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(records->back().TS, kRecords - 1);
  EXPECT_EQ(records->back().IO.size(), 9u);
}

// The flat result keeps each IO value as its JSON text (a string's decoded
// text); texts that had escapes live in the result's arena, and stay valid
// while later ones are added, past the size of one arena block. The same
// result is reused for payload after payload.
TEST(DecodeCodecJSON, TextsViewedOrDecodedAndTheResultReused) {
  struct Case {
    std::string name;
    std::string payload;
    std::vector<std::map<std::string, std::string>> io;  // per record
  };
  // 300 records whose keys and values all need decoding: about 18 kB of
  // decoded text.
  std::string escaped = "[";
  std::vector<std::map<std::string, std::string>> escapedIO;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    escaped += (i ? "," : "") + R"({"ts":1,"k\u00e9y)"s + n + R"(":"v\u00e4lue-)" + n + R"(-\"quoted\" and a long tail",)" +
               R"("\u0031\u0032)" + n + R"(":"\n)" + n + R"("})";
    escapedIO.push_back({{"k\xc3\xa9y" + n, "v\xc3\xa4lue-" + n + "-\"quoted\" and a long tail"}, {"12" + n, "\n" + n}});
  }
  escaped += "]";
  const Case cases[] = {
      {"values as written",
       R"({"ts":1,"b":true,"n":-1.50e3,"z":null,"o":{"x":[1, 2]},"s":"plain","e":""})",
       {{{"b", "true"}, {"n", "-1.50e3"}, {"z", ""}, {"o", R"({"x":[1, 2]})"}, {"s", "plain"}, {"e", ""}}}},
      {"escapes in keys and values", escaped, escapedIO},
      {"repeated keys: the last counts, in key order",
       R"([{"ts":1,"b":1,"a":2,"b":3,"\u0061":4},{"ts":2,"a":5}])",
       {{{"a", "4"}, {"b", "3"}}, {{"a", "5"}}}},
      {"records without ts leave no items", R"([{"ts":"x","a":1},{"ts":1,"b":2},{"c":3}])", {{{"b", "2"}}}},
  };
  DecodedRecords reused;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      ASSERT_TRUE(decodeCodecJSON(c.payload, reused).has_value()) << c.name;
      ASSERT_EQ(reused.size(), c.io.size()) << c.name;
      for (std::size_t i = 0; i < reused.size(); ++i) {
        std::map<std::string, std::string> io;
        for (const IOItem& item : reused[i].io) {
          EXPECT_FALSE(item.keyIsID);
          EXPECT_EQ(item.kind, IOItem::Kind::Text);
          io.emplace(item.key, item.text);
        }
        EXPECT_EQ(io, c.io[i]) << c.name << ", record " << i;
        // Each key once, in byte order.
        EXPECT_EQ(io.size(), reused[i].io.size()) << c.name;
        EXPECT_TRUE(std::is_sorted(reused[i].io.begin(), reused[i].io.end(),
                                   [](const IOItem& a, const IOItem& b) { return a.key < b.key; }));
      }
      EXPECT_EQ(toRecords(reused), *parseCodecJSON(c.payload)) << c.name;
    }
  }
  // A failure leaves no records behind.
  EXPECT_FALSE(decodeCodecJSON("[1]", reused).has_value());
  EXPECT_TRUE(reused.empty());
}

TEST(RecordNodes, FindsTheObjects) {
  const std::string payload = wrapped(R"([{"ts":1},null,{"a":2}])");
  const auto nodes = recordNodes(payload);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->nodes.size(), 3u);
  EXPECT_EQ(nodes->nodes[0].raw(), R"({"ts":1})");
  EXPECT_TRUE(nodes->nodes[1].isNull());
  EXPECT_EQ(nodes->nodes[2].raw(), R"({"a":2})");
}

TEST(ParseIntText, RuleI) {
  const struct {
    std::string text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"١٢", std::nullopt},  // Arabic-Indic digits are no decimal digits here
  };
  for (const auto& c : cases) {
    const auto v = parseIntText(c.text);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
    if (!v) {
      EXPECT_FALSE(v.error().message.empty());
    }
  }
}

TEST(ParseFloatText, RuleF) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"0", 0.0},
      {"43.5", 43.5},
      {"+43.5", 43.5},
      {"-43.5", -43.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"1e-3", 0.001},
      {"54.68", 54.68},
      {"1_000.5", 1000.5},
      {"1_0e1_0", 1e11},
      {"0.000_001", 1e-6},
      {"0x1p4", 16.0},
      {"0X1P-2", 0.25},
      {"0x1.8p1", 3.0},
      {"0x.8p1", 1.0},
      {"0xAp0", 10.0},
      {"-0x1p0", -1.0},
      {"0x_1p0", 1.0},
      {"0x1_0p0", 16.0},
      {"Inf", kInf},
      {"inf", kInf},
      {"-INF", -kInf},
      {"+Infinity", kInf},
      {"iNfInItY", kInf},
      {"1e308", 1e308},
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"0x1p1024", std::nullopt},
      {"1e-400", 0.0},
      {"0x1p-2000", 0.0},
      {"4.9e-324", 4.9e-324},
      {"0e999999999999999999999", 0.0},
      {"1e999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"43,5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_", std::nullopt},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1_e5", std::nullopt},
      {"1e_5", std::nullopt},
      {"0x1", std::nullopt},     // binary exponent missing
      {"0x1e3", std::nullopt},   // still no binary exponent
      {"0xp1", std::nullopt},
      {"0x1.8", std::nullopt},
      {"0x1pA", std::nullopt},
      {"0x_p1", std::nullopt},
      {"0_x1p1", std::nullopt},
      {"1p3", std::nullopt},
      {"Infinit", std::nullopt},
      {"infinityy", std::nullopt},
      {"+NaN", std::nullopt},
      {"-nan", std::nullopt},
      {"nan(1)", std::nullopt},
      {"0x1p1_0", 1024.0},
  };
  for (const auto& c : cases) {
    const auto v = parseFloatText(c.text);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
  for (const std::string nan : {"NaN", "nan", "nAn"}) {
    const auto v = parseFloatText(nan);
    ASSERT_TRUE(v) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
  EXPECT_TRUE(std::signbit(*parseFloatText("-0")));
  EXPECT_TRUE(std::signbit(*parseFloatText("-1e-400")));
}

// Numbers of every length from 1 to 20 digits, as JSON numbers and as decimal
// text, read exactly as the standard library reads them (correctly rounded):
// short numbers take shortcuts that must agree with it, long ones must not
// take them.
TEST(ValueConversions, NumbersOfEveryLengthReadAsTheLibraryReadsThem) {
  std::mt19937_64 random(20240501);
  const auto randomDigits = [&](int n) {
    std::string digits;
    digits += static_cast<char>('1' + random() % 9);
    for (int i = 1; i < n; ++i) digits += static_cast<char>('0' + random() % 10);
    return digits;
  };
  for (int length = 1; length <= 20; ++length) {
    for (int trial = 0; trial < 50; ++trial) {
      const std::string sign = trial % 2 ? "-" : "";
      const std::string integer = sign + randomDigits(length);
      std::int64_t asInteger = 0;
      const bool fits = std::from_chars(integer.data(), integer.data() + integer.size(), asInteger).ec == std::errc();
      double asDouble = 0;
      std::from_chars(integer.data(), integer.data() + integer.size(), asDouble);
      const auto records = parseCodecJSON(R"({"ts":1,"pr":)" + integer + R"(,"alt":)" + integer + "}");
      ASSERT_TRUE(records) << integer;
      EXPECT_EQ(records->front().Priority, fits ? std::optional(asInteger) : std::nullopt) << integer;
      EXPECT_EQ(records->front().Alt, asDouble) << integer;

      std::string decimal = randomDigits(length);
      decimal.insert(random() % (decimal.size() + 1), ".");
      if (trial % 3 == 0) decimal.insert(0, "0");  // a leading zero counts as a digit too
      double expected = 0;
      std::from_chars(decimal.data(), decimal.data() + decimal.size(), expected);
      EXPECT_EQ(parseFloatText(decimal), expected) << decimal;
      EXPECT_EQ(parseFloatText("-" + decimal), -expected) << decimal;
    }
  }
}

TEST(ValueConversions, TimestampErrors) {
  const auto doc = base::json::Document::parse(R"([true,1.5,"x",{}])");
  ASSERT_TRUE(doc);
  std::vector<std::string> messages;
  for (const auto v : doc->root().elements()) {
    const auto ts = parseTimestamp(v);
    ASSERT_FALSE(ts);
    messages.push_back(ts.error().message);
  }
  EXPECT_EQ(messages[0], "ts hat unbekanntes Format");
  EXPECT_EQ(messages[1], "ts hat unbekanntes Format");
  EXPECT_NE(messages[2], "ts hat unbekanntes Format");
  EXPECT_EQ(messages[3], "ts hat unbekanntes Format");
}

}  // namespace
}  // namespace rovelog
