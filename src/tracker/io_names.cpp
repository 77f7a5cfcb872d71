#include "tracker/io_names.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/avl_ids.hpp"

namespace rovelog {
namespace {

// digits × 10^exponent, with a sign. Digits without leading or trailing zeros;
// none at all for zero.
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `text` whole: [+-] digits [. digits] [(e|E) [+-] digits].
std::optional<Decimal> parseDecimalText(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  const std::size_t intStart = i;
  while (i < text.size() && isDigit(text[i])) d.digits += text[i++];
  if (i == intStart) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fracStart = ++i;
    while (i < text.size() && isDigit(text[i])) d.digits += text[i++];
    if (i == fracStart) return std::nullopt;
    d.exponent = -static_cast<std::int64_t>(i - fracStart);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    const std::size_t expStart = i;
    std::int64_t exp = 0;
    while (i < text.size() && isDigit(text[i])) {
      // Past this the number is shown as sent anyway; stop before overflow.
      if (exp > 1'000'000) return std::nullopt;
      exp = exp * 10 + (text[i++] - '0');
    }
    if (i == expStart) return std::nullopt;
    d.exponent += expNegative ? -exp : exp;
  }
  if (i != text.size()) return std::nullopt;

  const std::size_t firstNonZero = d.digits.find_first_not_of('0');
  if (firstNonZero == std::string::npos) return Decimal{};
  d.digits.erase(0, firstNonZero);
  const std::size_t lastNonZero = d.digits.find_last_not_of('0');
  d.exponent += static_cast<std::int64_t>(d.digits.size() - 1 - lastNonZero);
  d.digits.erase(lastNonZero + 1);
  return d;
}

Decimal multiply(const Decimal& a, const Decimal& b) {
  if (a.digits.empty() || b.digits.empty()) return Decimal{};
  std::vector<int> sum(a.digits.size() + b.digits.size(), 0);
  for (std::size_t i = a.digits.size(); i-- > 0;) {
    for (std::size_t j = b.digits.size(); j-- > 0;) sum[i + j + 1] += (a.digits[i] - '0') * (b.digits[j] - '0');
  }
  for (std::size_t k = sum.size(); k-- > 1;) {
    sum[k - 1] += sum[k] / 10;
    sum[k] %= 10;
  }
  Decimal product;
  product.negative = a.negative != b.negative;
  for (const int digit : sum) product.digits += static_cast<char>('0' + digit);
  product.exponent = a.exponent + b.exponent;
  // Normalise again: the product has at most one leading zero, and trailing
  // zeros only where a factor's last digits multiply to a multiple of ten.
  product.digits.erase(0, product.digits.find_first_not_of('0'));
  const std::size_t lastNonZero = product.digits.find_last_not_of('0');
  product.exponent += static_cast<std::int64_t>(product.digits.size() - 1 - lastNonZero);
  product.digits.erase(lastNonZero + 1);
  return product;
}

std::string decimalText(const Decimal& d) {
  if (d.digits.empty()) return "0";
  std::string out = d.negative ? "-" : "";
  if (d.exponent >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent), '0');
    return out;
  }
  const auto fraction = static_cast<std::size_t>(-d.exponent);
  if (fraction >= d.digits.size()) {
    out += "0.";
    out.append(fraction - d.digits.size(), '0');
    out += d.digits;
    return out;
  }
  out.append(d.digits, 0, d.digits.size() - fraction);
  out += '.';
  out.append(d.digits, d.digits.size() - fraction);
  return out;
}

// Whether the number, written out, stays within the exponent bound.
bool writable(const Decimal& d) {
  const auto top = d.exponent + static_cast<std::int64_t>(d.digits.size()) - 1;
  return d.exponent >= -kMaxExponent && top <= kMaxExponent;
}

}  // namespace

std::string IOMeaning::text() const {
  std::string out(name);
  if (!value.empty()) {
    out += ' ';
    out += value;
  }
  return out;
}

std::optional<std::string> scaleDecimal(std::string_view number, std::string_view multiplier) {
  const auto value = parseDecimalText(number);
  const auto factor = parseDecimalText(multiplier);
  if (!value || !factor || !writable(*value)) return std::nullopt;
  const Decimal product = multiply(*value, *factor);
  if (!writable(product)) return std::nullopt;
  return decimalText(product);
}

std::optional<IOMeaning> ioMeaning(std::string_view key, std::string_view value) {
  const AVLID* id = findAVLID(key);
  if (id == nullptr) return std::nullopt;
  IOMeaning meaning{id->displayName(), std::string(value)};
  if (id->type == AVLType::Hex || id->type == AVLType::Ascii) return meaning;
  const auto scaled = scaleDecimal(value, id->multiplier);
  if (!scaled) return meaning;
  meaning.value = *scaled;
  if (!id->unit.empty()) {
    meaning.value += ' ';
    meaning.value += id->unit;
  }
  return meaning;
}

}  // namespace rovelog
