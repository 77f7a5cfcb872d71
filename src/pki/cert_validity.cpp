// The validity window shared by the three certificates of one generation.
#include <string>

#include "pki/cert_set.hpp"

namespace rovelog {
namespace {

constexpr std::int64_t kDefaultLifetimeYears = 5;
constexpr int kLastEncodableYear = 9999;  // X.509 times have four-digit years
constexpr std::chrono::hours kBackdate{1};  // tolerates clocks running a little behind

}  // namespace

base::Result<Validity> certValidity(std::chrono::system_clock::time_point now, std::int64_t lifetimeYears) {
  using namespace std::chrono;
  const std::int64_t years = lifetimeYears > 0 ? lifetimeYears : kDefaultLifetimeYears;
  const sys_seconds notBefore = floor<seconds>(now) - kBackdate;
  const sys_days startDay = floor<days>(notBefore);
  const year_month_day start{startDay};

  // Compared before adding, so a huge lifetime cannot overflow.
  const std::int64_t startYear = static_cast<int>(start.year());
  if (years > kLastEncodableYear - startYear)
    return base::fail("Gültigkeitsende nach dem Jahr " + std::to_string(kLastEncodableYear) +
                      " lässt sich im Zertifikat nicht darstellen (certs.lifetimeYears zu groß)");

  // Counting days from the first of the month lets 29 February roll over to 1 March.
  const sys_days firstOfMonth{year{static_cast<int>(startYear + years)} / start.month() / day{1}};
  const sys_days endDay = firstOfMonth + days{static_cast<unsigned>(start.day()) - 1};
  return Validity{notBefore, endDay + (notBefore - startDay)};
}

}  // namespace rovelog
