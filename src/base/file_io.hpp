#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// The whole content of the file at `path`. Failures are errno errors whose
// message reads "open <path>: <system message>" or "read <path>: ..." (for a
// directory: "read <path>: Is a directory"); more than `maxBytes` bytes fail
// with EFBIG, so that a device that never ends cannot exhaust memory.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

// Writes all of `data` to `fd`, going on after short writes and EINTR. A
// failure reads "write <path>: <system message>".
Status writeAll(int fd, std::string_view data, const std::string& path);

}  // namespace base
