#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace base {

// The whole content of the file at `path`. Failures are errno errors whose
// message reads "open <path>: <system message>" or "read <path>: ..." (for a
// directory: "read <path>: Is a directory"); more than `maxBytes` bytes fail
// with EFBIG, so that a device that never ends cannot exhaust memory.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

}  // namespace base
