#pragma once

#include <string>

#include "config/config.hpp"

namespace rovelog {

// The configuration as a JSON file: members in record order, two blanks of
// indentation per level, one member per line, exactly one newline at the end.
std::string encodeConfigJSON(const Config& cfg);

}  // namespace rovelog
