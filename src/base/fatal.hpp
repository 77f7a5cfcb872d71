#pragma once

#include <string_view>

#include "base/error.hpp"

namespace base {

// The shared error exit: "Fehler: <message>" on standard error, exit status 1.
[[noreturn]] void fatal(const Error& err);
[[noreturn]] void fatal(std::string_view message);

}  // namespace base
