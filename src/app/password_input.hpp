#pragma once

// A new password for the user command: asked for twice on a terminal, with
// the echo off, or read as one line from a pipe or a file (for scripts).

#include <string>

#include "base/error.hpp"

namespace rovelog {

// Reads from standard input. On a terminal: "Passwort: " and "Passwort
// wiederholen: " on that terminal, nothing echoed, the terminal's settings
// restored however the reading ends (Ctrl-C included). Otherwise exactly one
// line, without its "\n" or "\r\n", at most access::kMaxPasswordBytes. The
// password comes back only when access::passwordProblem finds nothing in it.
base::Result<std::string> readNewPassword();

}  // namespace rovelog
