#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace base {

// The whole content of the file at `path`. Failures are errno errors whose
// message reads "open <path>: <system message>" or "read <path>: ..." (for a
// directory: "read <path>: Is a directory"); more than `maxBytes` bytes fail
// with EFBIG, so that a device that never ends cannot exhaust memory.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

// Writes all of `data` to `fd`, going on after short writes and EINTR. A
// failure reads "write <path>: <system message>"; `path` names the file in
// that message only.
Status writeAll(int fd, std::string_view data, std::string_view path);

// A file that appears under its name only when it is complete: it is written
// to a temporary file beside the target (same directory, so the final rename
// stays on one file system) and renamed over the target by commit(). A file
// that is not committed is removed again, so a failure never leaves a part of
// it, under either name.
class ReplacingFile {
 public:
  // Creates the temporary file with `mode` (the umask does not apply). Fails
  // as "open <path>: <system message>" when the directory does not take it.
  static Result<ReplacingFile> create(const std::string& path, unsigned mode);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ~ReplacingFile();

  Status write(std::string_view data);
  // Flushes the data to the disk, closes the file and renames it over the target.
  Status commit();

 private:
  ReplacingFile(std::string path, std::string temporary, UniqueFd fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

  std::string path_;
  std::string temporary_;  // empty once renamed or handed on
  UniqueFd fd_;
};

}  // namespace base
