#include "base/error.hpp"

#include <cstring>
#include <string>

namespace base {

Error errnoError(int err) {
  return Error(std::strerror(err), "errno", err);
}

Error errnoError(int err, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg), "errno", err);
}

}  // namespace base
