#pragma once

#include <string_view>

#include "config/config.hpp"
#include "base/error.hpp"

namespace rovelog {

// Decodes the JSON text of a configuration file over the values already in
// `cfg`: members the text gives replace them, the others stay, nested records
// are merged member by member. Key names match regardless of letter case, a key
// spelt exactly like the member winning over one that differs in case. Unknown
// keys are ignored; null keeps a value, except for extraHosts, which it empties.
// Fails on text that is not one JSON object and on values of the wrong kind,
// leaving `cfg` partly decoded.
base::Status decodeConfigJSON(std::string_view text, Config& cfg);

}  // namespace rovelog
