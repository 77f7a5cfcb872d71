#include "base/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <utility>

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

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "write " + std::string(path)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<ReplacingFile> ReplacingFile::create(const std::string& path, unsigned mode) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = dir + "." + name + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(errnoError(errno, "open " + path));
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail(errnoError(err, "chmod " + path));
  }
  return ReplacingFile(path, std::move(temporary), std::move(fd));
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})), fd_(std::move(other.fd_)) {}

ReplacingFile::~ReplacingFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Status ReplacingFile::write(std::string_view data) { return writeAll(fd_.get(), data, path_); }

Status ReplacingFile::commit() {
  if (::fsync(fd_.get()) != 0) return fail(errnoError(errno, "write " + path_));
  if (fd_.close() != 0) return fail(errnoError(errno, "write " + path_));
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return fail(errnoError(errno, "rename " + path_));
  temporary_.clear();
  return {};
}

}  // namespace base
