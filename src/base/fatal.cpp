#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {

void fatal(std::string_view message) {
  std::string line = "Fehler: ";
  line += message;
  line.push_back('\n');
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

void fatal(const Error& err) { fatal(err.message); }

}  // namespace base
