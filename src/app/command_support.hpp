#pragma once

// What the commands beside serve share: their lines on standard output and
// standard error, their ends, and the database path they work on.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.hpp"

namespace rovelog {

void writeTo(std::FILE* stream, std::string_view text);

// One line on standard error and the end of the process with status 1. A
// store left open stays consistent: SQLite's write-ahead log needs no close.
[[noreturn]] void failWith(std::string_view line);

// A usage error: the line, the command's option listing, status 2.
[[noreturn]] void usageError(const base::OptionSet& options, std::string_view line);
// A usage error of a command group: the line, then `usage`, status 2.
[[noreturn]] void usageError(std::string_view line, std::string_view usage);
// An argument that does not read (a time, an IMEI): the line alone, status 2.
[[noreturn]] void argumentError(std::string_view line);

// Parses `args` as `options`, which may stand before, between and after the
// words that are no options; returns those words in their order. A usage
// error ends the process.
std::vector<std::string> operandsOf(base::OptionSet& options, const std::vector<std::string>& args);

// `dbOption` where given, else the database of the configuration at
// `configPath`; a configuration that does not load ends the process (failWith).
std::string databasePath(const std::string& configPath, const std::string& dbOption);

}  // namespace rovelog
