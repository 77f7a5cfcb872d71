// The two text rules of the payload decoder: integers (signed decimal digits
// only) and floats (decimal, hexadecimal with binary exponent, the words
// Inf/Infinity/NaN, single underscores between digits).

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "tracker/codec.hpp"
#include "tracker/codec_numbers.hpp"

namespace rovelog {
namespace {

constexpr char kDigitSeparator = '_';
constexpr long kExponentClamp = 1'000'000'000;
constexpr int kBitsPerHexDigit = 4;

constexpr bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHexDigit(char c) {
  return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != word[i]) return false;
  return true;
}

// Checks the float text after its sign and notes its order of magnitude, so
// that an out-of-range result can be told apart as overflow (unreadable) or
// underflow (zero).
class FloatReader {
 public:
  explicit FloatReader(std::string_view s) : s_(s) {}

  // False when the text breaks the rule.
  bool read() {
    if (s_.size() >= 2 && s_[0] == '0' && lower(s_[1]) == 'x') {
      hex_ = true;
      pos_ = 2;
      prevDigit_ = true;  // an underscore may follow the prefix
      if (!readMantissa(isHexDigit)) return false;
      if (pos_ == s_.size() || lower(s_[pos_]) != 'p') return false;  // binary exponent is mandatory
      ++pos_;
      return readExponent();
    }
    if (!readMantissa(isDecimalDigit)) return false;
    if (pos_ == s_.size()) return true;
    if (lower(s_[pos_]) != 'e') return false;
    ++pos_;
    return readExponent();
  }

  bool hex() const { return hex_; }
  bool hasSeparators() const { return separators_; }

  bool overflows() const {
    if (firstNonZero_ < 0) return false;
    const long digitOrder = digitsBeforePoint_ - firstNonZero_;
    const long order = hex_ ? digitOrder * kBitsPerHexDigit + exponent_ : digitOrder + exponent_;
    return order > 0;
  }

 private:
  // Digits with one optional point, at least one digit.
  template <class IsDigit>
  bool readMantissa(IsDigit isDigit) {
    bool sawPoint = false;
    long digits = 0;
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (isDigit(c)) {
        if (firstNonZero_ < 0 && c != '0') firstNonZero_ = digits;
        ++digits;
        if (!sawPoint) ++digitsBeforePoint_;
        prevDigit_ = true;
      } else if (c == kDigitSeparator) {
        if (!separatorAllowed(isDigit)) return false;
      } else if (c == '.' && !sawPoint) {
        sawPoint = true;
        prevDigit_ = false;
      } else {
        break;
      }
    }
    return digits > 0;
  }

  // An optional sign and decimal digits, to the end of the text.
  bool readExponent() {
    bool negative = false;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      negative = s_[pos_++] == '-';
    }
    prevDigit_ = false;
    long digits = 0;
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (isDecimalDigit(c)) {
        ++digits;
        if (exponent_ < kExponentClamp) exponent_ = exponent_ * 10 + (c - '0');
        prevDigit_ = true;
      } else if (c == kDigitSeparator) {
        if (!separatorAllowed(isDecimalDigit)) return false;
      } else {
        return false;
      }
    }
    if (negative) exponent_ = -exponent_;
    return digits > 0;
  }

  // One underscore, between a digit (or the 0x prefix) and a digit.
  template <class IsDigit>
  bool separatorAllowed(IsDigit isDigit) {
    if (!prevDigit_ || pos_ + 1 >= s_.size() || !isDigit(s_[pos_ + 1])) return false;
    prevDigit_ = false;
    separators_ = true;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool hex_ = false;
  bool separators_ = false;
  bool prevDigit_ = false;
  long firstNonZero_ = -1;
  long digitsBeforePoint_ = 0;
  long exponent_ = 0;
};

}  // namespace

// The digits make an integer that a double holds exactly, and one division
// by an exact power of ten rounds correctly.
bool plainDecimal(std::string_view text, double& out) {
  constexpr std::size_t kExactDigits = 15;
  constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::string_view s = text;
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || s.size() > kExactDigits + 1) return false;
  std::int64_t mantissa = 0;
  std::size_t digits = 0;
  std::size_t point = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isDecimalDigit(c)) {
      mantissa = mantissa * 10 + (c - '0');
      ++digits;
    } else if (c == '.' && point == s.size()) {
      point = i;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > kExactDigits) return false;
  const std::size_t fractionDigits = point == s.size() ? 0 : s.size() - point - 1;
  const double value = static_cast<double>(mantissa) / kPowersOfTen[fractionDigits];
  out = negative ? -value : value;
  return true;
}

base::Result<std::int64_t> parseIntText(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return base::fail("ungültige Ganzzahl: keine Ziffern");
  for (const char c : digits)
    if (!isDecimalDigit(c)) return base::fail("ungültige Ganzzahl: unerlaubtes Zeichen");
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) return base::fail("ungültige Ganzzahl: außerhalb des Wertebereichs");
  if (ec != std::errc() || end != number.data() + number.size()) return base::fail("ungültige Ganzzahl");
  return value;
}

std::optional<double> parseFloatText(std::string_view text) {
  if (double plain = 0; plainDecimal(text, plain)) return plain;
  bool negative = false;
  bool sign = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    sign = true;
    rest.remove_prefix(1);
  }
  if (equalsIgnoringCase(rest, "inf") || equalsIgnoringCase(rest, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equalsIgnoringCase(rest, "nan")) {
    if (sign) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  FloatReader reader(rest);
  if (!reader.read()) return std::nullopt;
  // from_chars takes the digits without the 0x prefix and without separators.
  std::string_view clean = reader.hex() ? rest.substr(2) : rest;
  std::string stripped;
  if (reader.hasSeparators()) {
    for (const char c : clean)
      if (c != kDigitSeparator) stripped.push_back(c);
    clean = stripped;
  }
  const auto format = reader.hex() ? std::chars_format::hex : std::chars_format::general;
  double value = 0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value, format);
  if (ec == std::errc::result_out_of_range) {
    if (reader.overflows()) return std::nullopt;
    value = 0;
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace rovelog
