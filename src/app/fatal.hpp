#pragma once

#include <string_view>

#include "base/error.hpp"

namespace rovelog {

// The shared error exit: "Fehler: <message>" on standard error, exit status 1.
[[noreturn]] void fatal(const base::Error& err);
[[noreturn]] void fatal(std::string_view message);

}  // namespace rovelog
