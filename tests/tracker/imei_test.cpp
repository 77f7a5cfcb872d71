#include "tracker/imei.hpp"

#include <gtest/gtest.h>

namespace rovelog {
namespace {

TEST(IMEI, FifteenDigitsWithTheLuhnCheckDigit) {
  struct Case {
    const char* text;
    bool imei;
  };
  const Case cases[] = {
      {"356307042441013", true},
      {"490154203237518", true},
      {"864636060000003", true},
      {"000000000000000", true},  // all zeros pass the check digit
      {"356307042441014", false},  // check digit off by one
      {"356307042441012", false},
      {"864636060000001", false},
      {"536307042441013", false},  // two digits swapped
      {"35630704244101", false},   // 14 digits
      {"3563070424410130", false},  // 16 digits
      {"35630704244101a", false},
      {"+35630704244101", false},
      {" 356307042441013", false},
      {"３５６３０７０４２４４１０１３", false},  // full-width digits
      {"", false},
      {"teltonika", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isIMEI(c.text), c.imei) << c.text;
}

}  // namespace
}  // namespace rovelog
