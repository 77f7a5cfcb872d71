// The readers of a scanned JSON value: numbers, decoded strings, members by
// key, and the error for a value of the wrong kind.

#include <charconv>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace base::json {
namespace {

using detail::hexValue;
using detail::kPlainStringByte;

constexpr std::size_t kUnicodeEscapeLength = 6;  // \uXXXX
constexpr char32_t kHighSurrogateFirst = 0xD800;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kLowSurrogateLast = 0xDFFF;

// Needs four hex digits at p: hexValue gives -1 for anything else, which the cast turns into all
// one bits. Each digit shifts the earlier ones up by four, so 00e9 gives 0xE9.
char32_t readHex4(const char* p) {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<char32_t>(hexValue(p[i]));
  return v;
}

// from_chars reports both overflow and underflow as out of range; tell them
// apart by the decimal order of magnitude of the (already validated) text.
bool decimalOverflows(std::string_view s) {
  // Digits are taken only while the exponent is below the clamp, so it ends under 10'000'000'000
  // however long the text is, which a 64-bit long holds.
  constexpr long kExponentClamp = 1'000'000'000;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  long digitsBeforePoint = 0;
  long firstNonZero = -1;  // index among the mantissa digits
  long digitIndex = 0;
  bool afterPoint = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      afterPoint = true;
      continue;
    }
    // The index runs on across the point, so zeros right after it are skipped too: 0.005 gives 3.
    if (firstNonZero < 0 && s[i] != '0') firstNonZero = digitIndex;
    ++digitIndex;
    if (!afterPoint) ++digitsBeforePoint;
  }
  long exponent = 0;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    for (; i < s.size(); ++i)
      if (exponent < kExponentClamp) exponent = exponent * 10 + (s[i] - '0');
    if (negative) exponent = -exponent;
  }
  // A mantissa of zeros is zero whatever its exponent, so 0e999 does not overflow.
  if (firstNonZero < 0) return false;
  // The sum places the first significant digit relative to the point. 12.5e400 gives 2 - 0 + 400 =
  // 402, an overflow; 0.001e-400 gives 1 - 3 - 400 = -402, an underflow.
  return digitsBeforePoint - firstNonZero + exponent > 0;
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "Wahrheitswert";
    case Kind::Number: return "Zahl";
    case Kind::String: return "Zeichenkette";
    case Kind::Array: return "Array";
    case Kind::Object: return "Objekt";
  }
  return "Wert";
}

Error wrongKind(const Value& found, std::string_view expected) {
  return Error(fmt::format("ungültiges JSON an Position {}: {} erwartet, {} gefunden", found.offset(),
                           expected, kindName(found.kind())),
               std::string(kErrorDomain), static_cast<int>(ErrorCode::WrongKind));
}

std::optional<std::int64_t> Value::int64() const {
  if (!isInteger()) return std::nullopt;
  const std::string_view r = raw();
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
  // An integer too large for 64 bits ends here: 9223372036854775808 gives nullopt, not a clamped
  // value.
  if (ec != std::errc() || end != r.data() + r.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::number() const {
  if (!isNumber()) return std::nullopt;
  const std::string_view r = raw();
  // Integers of up to 15 digits are exact as doubles and cheaper to read.
  constexpr std::size_t kExactIntegerChars = 15;
  if (tok().flag == 0 && r.size() <= kExactIntegerChars) {
    // The result needs no check: 15 characters, sign included, cannot overflow 64 bits.
    std::int64_t i = 0;
    std::from_chars(r.data(), r.data() + r.size(), i);
    // An integer has no negative zero, so the sign of -0 has to come from the text.
    if (i == 0 && r.front() == '-') return -0.0;
    return static_cast<double>(i);
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched here, so the text decides: 1e400 gives nullopt, -1e-400 gives
    // -0.0.
    if (decimalOverflows(r)) return std::nullopt;
    return r.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != r.data() + r.size()) return std::nullopt;
  return v;
}

// A value that is not a string adds nothing, just as an empty string does; a caller that must tell
// them apart has to check the kind itself.
void Value::appendString(std::string& out) const {
  if (!isString()) return;
  const std::string_view r = raw();
  const std::string_view s = r.substr(1, r.size() - 2);
  if (tok().flag == 0) {
    out.append(s);
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && kPlainStringByte[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    if (s[i] != '\\') {
      const UTF8Char u = decodeUTF8(s, i);
      appendValidOrReplacement(out, u, s.substr(i, u.len));
      i += u.len;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t cp = readHex4(s.data() + i);
        i += 4;
        if (cp >= kHighSurrogateFirst && cp <= kLowSurrogateLast) {
          const bool high = cp < kLowSurrogateFirst;
          const bool lowFollows = high && s.size() - i >= kUnicodeEscapeLength && s[i] == '\\' &&
                                  s[i + 1] == 'u';
          char32_t low = lowFollows ? readHex4(s.data() + i + 2) : 0;
          if (lowFollows && low >= kLowSurrogateFirst && low <= kLowSurrogateLast) {
            cp = 0x10000 + ((cp - kHighSurrogateFirst) << 10) + (low - kLowSurrogateFirst);
            i += kUnicodeEscapeLength;
          } else {
            cp = kReplacementChar;
          }
        }
        appendUTF8(out, cp);
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
}

std::string Value::string() const {
  std::string out;
  appendString(out);
  return out;
}

// Goes through the members without stopping at a match, so the last of several equal keys wins: in
// {"a":1,"a":2}, a gives 2.
std::optional<Value> Value::find(std::string_view key) const {
  std::optional<Value> found;
  std::string scratch;
  for (const Member m : members())
    if (m.key().stringView(scratch) == key) found = m.value();
  return found;
}

}  // namespace base::json
