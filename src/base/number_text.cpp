/*
 * Formats numbers and local times independently of any shared state of its own, and supplies the
 * floor division that C++'s truncating operator lacks.
 */
#include "base/number_text.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace base {

std::string fixedDecimals(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[512];  // %f of the largest double needs 309 digits before the point
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // The quotient truncates toward zero, so an inexact result with differing signs is one too high:
  // -7 / 2 gives -3, corrected to -4.
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::optional<std::string> localDateTimeText(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0. The year is widened first so that adding 1900
  // cannot overflow an int.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<std::int64_t>(tm.tm_year) + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace base
