#include "tracker/imei.hpp"

#include <cstddef>

namespace rovelog {
namespace {

constexpr std::size_t kIMEIDigits = 15;

}  // namespace

bool isIMEI(std::string_view text) {
  if (text.size() != kIMEIDigits) return false;
  int sum = 0;
  // Luhn: from the check digit leftwards, every second digit counts twice,
  // its digits summed (so 2×7 = 14 counts 5).
  for (std::size_t i = 0; i < kIMEIDigits; ++i) {
    const char c = text[kIMEIDigits - 1 - i];
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    if (i % 2 == 1) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
  }
  return sum % 10 == 0;
}

}  // namespace rovelog
