#include "tracker/io_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tracker/avl_ids.hpp"

namespace rovelog {
namespace {

TEST(ScaleDecimal, ExactForAnySize) {
  struct Case {
    const char* number;
    const char* multiplier;
    std::optional<std::string> scaled;
  };
  const Case cases[] = {
      {"12850", "0.001", "12.85"},
      {"12000", "0.001", "12"},
      {"5", "0.001", "0.005"},
      {"0", "0.001", "0"},
      {"-0", "1", "0"},
      {"-250", "0.01", "-2.5"},
      {"+7", "1", "7"},
      {"007", "1", "7"},
      {"5", "10", "50"},
      {"0", "10", "0"},
      {"12345", "1", "12345"},
      {"18446744073709551615", "0.001", "18446744073709551.615"},
      {"-9223372036854775808", "0.01", "-92233720368547758.08"},
      {"123456789012345678901234567890", "10", "1234567890123456789012345678900"},
      // Numbers that are no integers follow the same arithmetic.
      {"12.50", "1", "12.5"},
      {"12.5", "0.1", "1.25"},
      {"0.5", "10", "5"},
      {"1e3", "0.001", "1"},
      {"1.5E-2", "10", "0.15"},
      {"-2.5e+1", "0.1", "-2.5"},
      {"1e64", "1", "1" + std::string(64, '0')},
      {"1e-64", "1", "0." + std::string(63, '0') + "1"},
      // Beyond the exponent bound, and what is no decimal number.
      {"1e65", "1", std::nullopt},
      {"1e-65", "1", std::nullopt},
      {"1e99999999999999999999", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"-", "1", std::nullopt},
      {" 12", "1", std::nullopt},
      {"12 ", "1", std::nullopt},
      {"1,5", "1", std::nullopt},
      {".5", "1", std::nullopt},
      {"5.", "1", std::nullopt},
      {"1e", "1", std::nullopt},
      {"0x1F", "1", std::nullopt},
      {"NaN", "1", std::nullopt},
      {"Inf", "1", std::nullopt},
      {"true", "1", std::nullopt},
      {"1_000", "1", std::nullopt},
      {"12", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(scaleDecimal(c.number, c.multiplier), c.scaled) << c.number << " × " << c.multiplier;
}

// The meaning of a value as the page and dump show it.
TEST(IOMeaning, NameAndValueInItsUnit) {
  struct Case {
    const char* key;
    const char* value;
    const char* text;  // nullptr: the key names no known id
  };
  const Case cases[] = {
      {"66", "12850", "Bordspannung 12.85 V"},           // 0.001 V
      {"239", "1", "Zündung 1"},                         // no unit
      {"16", "123456", "Gesamtkilometer (GNSS) 123456 m"},  // multiplier 1 with unit
      {"181", "12", "GNSS-PDOP 1.2"},                    // 0.1, no unit
      {"17", "-981", "Beschleunigung X -981 mG"},        // signed
      {"25", "-1250", "BLE Temperature #1 -12.5 °C"},    // no German name: the English one
      {"66", "12.85", "Bordspannung 0.01285 V"},         // a fraction is scaled alike
      {"66", "n/a", "Bordspannung n/a"},                 // no number: as sent, no unit
      {"66", "\"12850\"", "Bordspannung \"12850\""},
      {"66", "", "Bordspannung"},
      {"66", "{\"v\":1}", "Bordspannung {\"v\":1}"},
      {"256", "WVWZZZ1JZXW000001", "Fahrgestellnummer (FIN) WVWZZZ1JZXW000001"},  // ASCII
      {"257", "0012", "Crash trace data 0012"},          // HEX digits stay as sent
      {"9999999", "1", nullptr},
      {"066", "12850", nullptr},  // not the id's own spelling
      {"ign", "true", nullptr},
      {"", "1", nullptr},
  };
  for (const Case& c : cases) {
    const auto meaning = ioMeaning(c.key, c.value);
    if (c.text == nullptr) {
      EXPECT_FALSE(meaning) << c.key;
      continue;
    }
    ASSERT_TRUE(meaning) << c.key;
    EXPECT_EQ(meaning->text(), c.text) << c.key << " = " << c.value;
  }
}

TEST(IOMeaning, ValueWithoutTheName) {
  const auto meaning = ioMeaning("66", "12850");
  ASSERT_TRUE(meaning);
  EXPECT_EQ(meaning->name, "Bordspannung");
  EXPECT_EQ(meaning->value, "12.85 V");
}

// Every multiplier of the table is one the arithmetic reads, so no id falls
// back to its raw value for a reason of the table's own.
TEST(IOMeaning, EveryMultiplierOfTheTableScales) {
  for (const AVLID& id : avlIDs()) EXPECT_TRUE(scaleDecimal("1", id.multiplier)) << id.id << " " << id.multiplier;
}

}  // namespace
}  // namespace rovelog
