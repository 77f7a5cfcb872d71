#pragma once

// The decoder's shortcut for the commonest float text, shared by the text
// rule (codec_numbers.cpp) and the position reader (codec.cpp).

#include <string_view>

namespace rovelog {

// Plain decimal text: an optional sign, digits with at most one point, up to
// 15 digits, nothing else. Sets `out` to the nearest double (what the full
// float text rule gives for it) and returns true; false for any other text,
// which the full rule then has to judge.
bool plainDecimal(std::string_view text, double& out);

}  // namespace rovelog
