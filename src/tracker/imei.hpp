#pragma once

#include <string_view>

namespace rovelog {

// Whether `text` is an IMEI: exactly 15 decimal digits, the last of them the
// Luhn check digit of the other 14.
bool isIMEI(std::string_view text);

}  // namespace rovelog
