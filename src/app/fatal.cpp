#include "app/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace rovelog {

void fatal(std::string_view message) {
  std::string line = "Fehler: ";
  line += message;
  line.push_back('\n');
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

void fatal(const base::Error& err) { fatal(err.message); }

}  // namespace rovelog
