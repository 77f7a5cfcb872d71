/*
 * Checks which names a tracker may be given and which German message explains a refusal. A table
 * pairs each name with its expected fault, where no value means the name is accepted, and one loop
 * compares them. The cases cover length, control characters and broken UTF-8.
 */
#include "tracker/device_name.hpp"

#include <string>

#include <gtest/gtest.h>

namespace rovelog {
namespace {

// Repeats whole characters: "ä" 65 times is 130 bytes but 65 characters.
std::string repeated(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// The NUL case passes its length of 6, since the literal alone would stop at "Wagen" and be
// accepted.
TEST(DeviceName, OneToSixtyFourCharactersOfPrintableUTF8) {
  struct Case {
    std::string name;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {"T", std::nullopt},
      {"Transporter 1", std::nullopt},
      {"<b>Transporter</b> \"1\"", std::nullopt},  // escaping is the output's business
      {"Kühlwagen Süd", std::nullopt},
      {std::string(64, 'a'), std::nullopt},
      // 64 characters of two bytes each: characters count, not bytes.
      {repeated("ä", 64), std::nullopt},
      {"🚚 Lieferwagen", std::nullopt},
      {"", "der Name ist leer"},
      {std::string(65, 'a'), "der Name ist länger als 64 Zeichen"},
      {repeated("ä", 65), "der Name ist länger als 64 Zeichen"},
      {"Wagen\n2", "der Name enthält Steuerzeichen"},
      {"Wagen\t2", "der Name enthält Steuerzeichen"},
      {std::string("Wagen\0", 6), "der Name enthält Steuerzeichen"},
      {"Wagen\x7F", "der Name enthält Steuerzeichen"},
      {"Wagen\xC2\x85", "der Name enthält Steuerzeichen"},  // U+0085, a C1 control
      {"Wagen\xFF", "der Name ist kein gültiges UTF-8"},
      {"Wagen\xC3", "der Name ist kein gültiges UTF-8"},       // cut-off sequence
      {"\xED\xA0\x80", "der Name ist kein gültiges UTF-8"},    // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(deviceNameFault(c.name), c.fault) << c.name;
}

}  // namespace
}  // namespace rovelog
