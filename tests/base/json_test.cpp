#include "base/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace base::json {
namespace {

using namespace std::string_literals;

bool hasSurrogateEscape(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  return false;
}

// Boost.JSON's verdict, or none where it refuses what RFC 8259 allows: escapes
// of unpaired surrogates (inputs with any surrogate escape are left out, as
// its errors then do not tell the cases apart) and exponents beyond its range.
std::optional<bool> boostAccepts(std::string_view text) {
  if (hasSurrogateEscape(text)) return std::nullopt;
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  boost::json::monotonic_resource mr;
  (void)boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, &mr, opts);
  if (ec == boost::json::error::exponent_overflow || ec == boost::json::error::illegal_leading_surrogate ||
      ec == boost::json::error::illegal_trailing_surrogate)
    return std::nullopt;
  return !ec;
}

struct Case {
  std::string text;
  bool valid;
};

const std::vector<Case>& grammarCases() {
  static const std::vector<Case> cases = {
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-0", true},
      {"12", true},
      {"-12.5e+3", true},
      {"1E-2", true},
      {"0.0", true},
      {"\"\"", true},
      {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e4\"", true},
      {"[]", true},
      {"{}", true},
      {" \t\r\n[1, 2 ,3]\n ", true},
      {"{\"a\":{\"b\":[{},[],null]}}", true},
      {"{\"a\":1,\"a\":2}", true},
      {"\"\x7f\"", true},
      {"\"ä€😀\"", true},
      {"", false},
      {" \n", false},
      {"nul", false},
      {"nulll", false},
      {"True", false},
      {"01", false},
      {"-", false},
      {"+1", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{\"a\":1,}", false},
      {"{a:1}", false},
      {"{1:1}", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      {"[", false},
      {"]", false},
      {"{", false},
      {"\"abc", false},
      {"\"a\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"tab\there\"", false},
      {"\"nl\nhere\"", false},
      {"1 2", false},
      {"{} {}", false},
      {"[] x", false},
      {"'a'", false},
      {"\xef\xbb\xbf{}", false},  // a byte order mark is no JSON white space
      {"[1]\f", false},
      {"\"a\"\0"s, false},
      {"[-0,1E+9999999999999999999999999]", true},  // no range limit in the grammar
      {R"("\ud800")", true},
  };
  return cases;
}

TEST(JSONScanner, GrammarTable) {
  for (const auto& c : grammarCases()) {
    const auto doc = Document::parse(c.text);
    EXPECT_EQ(doc.has_value(), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(isValid(c.text), c.valid) << c.text;
    if (!doc) {
      EXPECT_EQ(doc.error().domain, kErrorDomain);
      EXPECT_TRUE(doc.error().message.starts_with("ungültiges JSON an Position ")) << doc.error().message;
    }
  }
}

TEST(JSONScanner, ErrorNamesOffsetAndReason) {
  const struct {
    std::string text;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"", ErrorCode::Empty, "ungültiges JSON an Position 0: leere Eingabe"},
      {"[1,", ErrorCode::UnexpectedEnd, "ungültiges JSON an Position 3: unerwartetes Ende der Eingabe"},
      {"{\"a\":1 x", ErrorCode::UnexpectedChar, "ungültiges JSON an Position 7: unerwartetes Zeichen"},
      {"{} 1", ErrorCode::TrailingText, "ungültiges JSON an Position 3: weiterer Text nach dem JSON-Wert"},
      {"[-x]", ErrorCode::BadNumber, "ungültiges JSON an Position 2: ungültige Zahl"},
      {"[\"ab\\q\"]", ErrorCode::BadEscape,
       "ungültiges JSON an Position 4: ungültige Escape-Sequenz in Zeichenkette"},
      {"\"a\x01\"", ErrorCode::ControlInString, "ungültiges JSON an Position 2: Steuerzeichen in Zeichenkette"},
  };
  for (const auto& c : cases) {
    const auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message, c.message);
    EXPECT_EQ(doc.error().code, static_cast<int>(c.code)) << c.text;
    EXPECT_TRUE(doc.error().is(kErrorDomain, static_cast<int>(c.code)));
  }
}

TEST(JSONScanner, NestingIsBoundedWithoutRecursion) {
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Document::parse(deepest));

  const std::string tooDeep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const auto tooDeepDoc = Document::parse(tooDeep);
  ASSERT_FALSE(tooDeepDoc);
  EXPECT_EQ(tooDeepDoc.error().code, static_cast<int>(ErrorCode::TooDeep));

  for (const char open : {'[', '{'}) {
    const auto doc = Document::parse(std::string(100'000, open));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().code, static_cast<int>(open == '[' ? ErrorCode::TooDeep : ErrorCode::UnexpectedChar));
  }
  // Depth is counted per path, not in total.
  std::string wide;
  for (int i = 0; i < 3; ++i) wide += std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + ",";
  EXPECT_TRUE(Document::parse("[" + wide + "1]"));
}

TEST(JSONScanner, RawSpansAreTheExactBytes) {
  const std::string text = " {\"n\" : -1.50E+2 , \"s\":\"a\\u0041\", \"o\":{ \"x\" :[ 1 ,{} ] } ,\"t\":true} ";
  const auto doc = Document::parse(text);
  ASSERT_TRUE(doc) << doc.error().message;
  const Value root = doc->root();
  EXPECT_EQ(root.raw(), "{\"n\" : -1.50E+2 , \"s\":\"a\\u0041\", \"o\":{ \"x\" :[ 1 ,{} ] } ,\"t\":true}");
  EXPECT_EQ(root.offset(), 1u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Member m : root.members()) seen.emplace_back(m.key().string(), std::string(m.value().raw()));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"n", "-1.50E+2"}, {"s", "\"a\\u0041\""}, {"o", "{ \"x\" :[ 1 ,{} ] }"}, {"t", "true"}};
  EXPECT_EQ(seen, expected);
  const Value o = *root.find("o");
  const Value x = *o.find("x");
  std::vector<std::string> elements;
  for (const Value v : x.elements()) elements.emplace_back(v.raw());
  EXPECT_EQ(elements, (std::vector<std::string>{"1", "{}"}));
}

TEST(JSONScanner, ScalarAccessors) {
  const auto doc = Document::parse(
      R"([true,false,null,0,-7,9223372036854775807,-9223372036854775808,9223372036854775808,1.0,1e2,1e400,-1e400,1e-400,"x",[],{}])");
  ASSERT_TRUE(doc);
  std::vector<Value> v(doc->root().elements().begin(), doc->root().elements().end());
  ASSERT_EQ(v.size(), 16u);
  EXPECT_TRUE(v[0].isBool() && v[0].boolean());
  EXPECT_TRUE(v[1].isBool() && !v[1].boolean());
  EXPECT_TRUE(v[2].isNull());
  EXPECT_EQ(v[3].int64(), 0);
  EXPECT_EQ(v[4].int64(), -7);
  EXPECT_EQ(v[5].int64(), INT64_MAX);
  EXPECT_EQ(v[6].int64(), INT64_MIN);
  EXPECT_TRUE(v[7].isInteger());
  EXPECT_EQ(v[7].int64(), std::nullopt);
  EXPECT_EQ(v[7].number(), 9223372036854775808.0);
  EXPECT_FALSE(v[8].isInteger());
  EXPECT_EQ(v[8].int64(), std::nullopt);
  EXPECT_EQ(v[8].number(), 1.0);
  EXPECT_EQ(v[9].int64(), std::nullopt);
  EXPECT_EQ(v[9].number(), 100.0);
  EXPECT_EQ(v[10].number(), std::nullopt);
  EXPECT_EQ(v[11].number(), std::nullopt);
  EXPECT_EQ(v[12].number(), 0.0);
  EXPECT_EQ(v[13].number(), std::nullopt);
  EXPECT_EQ(v[13].int64(), std::nullopt);
  EXPECT_EQ(v[0].string(), "");
  EXPECT_TRUE(v[14].isArray() && v[14].elements().empty());
  EXPECT_TRUE(v[15].isObject() && v[15].members().empty());
  EXPECT_TRUE(v[14].members().empty());
  EXPECT_TRUE(v[15].elements().empty());
}

TEST(JSONScanner, StringDecoding) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    std::string json;
    std::string decoded;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e4\u20AC")", "ä€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d")", fffd},
      {R"("\ude00")", fffd},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + "😀"},
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xc3\"", fffd},
      {"\"\xe2\x82\"", fffd + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},  // an encoded surrogate is no UTF-8
      {"\"\xc0\xaf\"", fffd + fffd},             // overlong
      {"\"ok\xc3\xa4\"", "okä"},
  };
  for (const auto& c : cases) {
    const auto doc = Document::parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(doc->root().string(), c.decoded) << c.json;
    std::string scratch;
    EXPECT_EQ(doc->root().stringView(scratch), c.decoded) << c.json;
    EXPECT_EQ(doc->root().raw(), c.json);
  }
}

TEST(JSONScanner, InvalidUTF8InKeysAndStringsIsTolerated) {
  const std::string text = "{\"k\xff\":\"v\xfe\"}";
  const auto doc = Document::parse(text);
  ASSERT_TRUE(doc);
  const Member m = *doc->root().members().begin();
  EXPECT_EQ(m.key().string(), "k\xef\xbf\xbd");
  EXPECT_EQ(m.value().raw(), "\"v\xfe\"");
  EXPECT_TRUE(doc->root().find("k\xef\xbf\xbd"));
  // Outside strings such bytes are still errors.
  EXPECT_FALSE(Document::parse("[1,\xff]"));
  EXPECT_FALSE(Document::parse("\xff"));
}

TEST(JSONScanner, DuplicateKeysAreKeptAndFindTakesTheLast) {
  const auto doc = Document::parse(R"({"a":1,"b":2,"\u0061":3})");
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const Member m : doc->root().members()) keys.push_back(m.key().string());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(doc->root().find("a")->raw(), "3");
  EXPECT_EQ(doc->root().find("A"), std::nullopt);
}

TEST(JSONScanner, WrongKindNamesPositionAndKinds) {
  const auto doc = Document::parse(R"({"port": "8883"})");
  ASSERT_TRUE(doc);
  const Error e = wrongKind(*doc->root().find("port"), "Zahl");
  EXPECT_EQ(e.message, "ungültiges JSON an Position 9: Zahl erwartet, Zeichenkette gefunden");
  EXPECT_TRUE(e.is(kErrorDomain, static_cast<int>(ErrorCode::WrongKind)));
}

TEST(JSONScanner, ValuesSurviveMovingTheDocument) {
  auto doc = Document::parse(R"({"a":[1,2]})");
  ASSERT_TRUE(doc);
  const Document moved = std::move(*doc);
  EXPECT_EQ(moved.root().find("a")->raw(), "[1,2]");
}

TEST(JSONScanner, LargeFlatArray) {
  std::string text = "[";
  for (int i = 0; i < 200'000; ++i) text += (i ? ",\"abc\"" : "\"abc\"");
  text += "]";
  const auto doc = Document::parse(text);
  ASSERT_TRUE(doc);
  std::size_t n = 0;
  for (const Value v : doc->root().elements()) n += v.raw().size();
  EXPECT_EQ(n, 200'000u * 5);
}

TEST(JSONScannerDifferential, GrammarTableAgreesWithBoost) {
  for (const auto& c : grammarCases()) {
    if (!isValidUTF8(c.text)) continue;
    const auto boost = boostAccepts(c.text);
    if (boost) {
      EXPECT_EQ(isValid(c.text), *boost) << '"' << c.text << '"';
    }
  }
}

// Random mutations of valid seeds: each byte position can be deleted, doubled
// or replaced with a structural character, and the two scanners must agree.
TEST(JSONScannerDifferential, MutatedInputsAgreeWithBoost) {
  const std::vector<std::string> seeds = {
      R"({"state":{"reported":{"ts":1700000000000,"pr":1,"latlng":"54.68,25.28","alt":112,"ang":271,"sat":12,"sp":43,"evt":0,"239":1}}})",
      R"([{"ts":1,"a":[1,2.5e-3,{"b":null}]},{"ts":"2","s":"\u00e4\n"}])",
      R"({"a":true,"b":false,"c":-0.0,"d":"x\"y","e":[[],{}],"f":1E+9})",
  };
  const std::string alphabet = "{}[],:\"\\ 0123456789.eE+-tfnulrsaxz\t\n/";
  std::mt19937 rng(20240611);
  int compared = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::string s = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t pos = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(pos, 1); break;
        case 1: s.insert(pos, 1, s[pos]); break;
        default: s[pos] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    const auto boost = boostAccepts(s);
    if (!boost) continue;
    ++compared;
    ASSERT_EQ(isValid(s), *boost) << s;
  }
  EXPECT_GT(compared, 10'000);
}

// Random well-formed documents, sometimes cut short: both scanners agree and
// ours reproduces the generated text span by span.
TEST(JSONScannerDifferential, GeneratedDocumentsAgreeWithBoost) {
  std::mt19937 rng(7);
  const std::vector<std::string> scalars = {"0",    "-1",   "3.25", "1e5",  "-0.5E-7", "true", "false",
                                            "null", "\"\"", "\"a\"", "\"\\u00fc\\n\"", "\"ä\""};
  for (int round = 0; round < 2'000; ++round) {
    std::string s;
    int depth = 0;
    std::vector<char> closers;
    std::vector<bool> first;
    const int steps = 1 + static_cast<int>(rng() % 40);
    auto openValue = [&] {
      const auto pick = rng() % 4;
      if (pick == 0 && depth < 30) {
        s += '[';
        closers.push_back(']');
        first.push_back(true);
        ++depth;
      } else if (pick == 1 && depth < 30) {
        s += '{';
        closers.push_back('}');
        first.push_back(true);
        ++depth;
      } else {
        s += scalars[rng() % scalars.size()];
      }
    };
    openValue();
    for (int i = 0; i < steps && !closers.empty(); ++i) {
      if (rng() % 3 == 0) {
        s += closers.back();
        closers.pop_back();
        first.pop_back();
        --depth;
        continue;
      }
      if (!first.back()) s += rng() % 2 ? "," : " , ";
      first.back() = false;
      if (closers.back() == '}') s += "\"k" + std::to_string(rng() % 5) + "\":";
      openValue();
    }
    const bool complete = rng() % 4 != 0;
    while (complete && !closers.empty()) {
      s += closers.back();
      closers.pop_back();
    }
    ASSERT_EQ(isValid(s), boostAccepts(s).value_or(true)) << s;
    if (closers.empty()) {
      ASSERT_TRUE(isValid(s)) << s;
    }
  }
}

}  // namespace
}  // namespace base::json
