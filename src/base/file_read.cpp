#include "base/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/unique_fd.hpp"

namespace base {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errnoError(errno, "open " + path));
  std::string content;
  std::array<char, kChunk> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "read " + path));
    }
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) return fail(errnoError(EFBIG, "read " + path));
    content.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace base
