#pragma once

// IO values as a person reads them: the name of the id and the value in its
// unit. The stored value stays as the tracker sent it; this is only its meaning.

#include <optional>
#include <string>
#include <string_view>

namespace rovelog {

struct IOMeaning {
  std::string_view name;  // German where the table has one, else English
  std::string value;      // scaled, with its unit; as sent where it is no decimal number

  // "Bordspannung 12.85 V"; the name alone for an empty value.
  std::string text() const;
};

// The meaning of the IO value `value` under `key`; nullopt for a key that
// names no id of the table: such a value is shown by its key only, never with
// a guessed meaning.
//
// A decimal number (optional sign, digits, optional fraction and exponent) is
// multiplied by the id's multiplier in exact decimal arithmetic, whatever its
// size, and written with a point and without trailing zeros after it
// (12850 × 0.001 is "12.85", 5 × 10 is "50"), followed by a blank and the
// unit where the id has one. Negative values keep their sign. HEX and ASCII
// ids, and every value that is no decimal number (a text, true, an object,
// an exponent beyond ±kMaxExponent), are shown exactly as sent.
std::optional<IOMeaning> ioMeaning(std::string_view key, std::string_view value);

// Beyond this decimal exponent a number is shown as sent instead of written
// out in full.
inline constexpr int kMaxExponent = 64;

// `number` × `multiplier`, both decimal texts as above, written exactly;
// nullopt when either is no decimal number.
std::optional<std::string> scaleDecimal(std::string_view number, std::string_view multiplier);

}  // namespace rovelog
