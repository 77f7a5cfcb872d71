#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "base/fatal.hpp"
#include "base/file_io.hpp"
#include "base/unique_fd.hpp"
#include "config/config.hpp"
#include "config/config_encode.hpp"

namespace rovelog {
namespace {

constexpr const char* kDefaultConfigPath = "config.json";
constexpr mode_t kConfigFileMode = 0600;  // the file will hold the login password
constexpr int kExitFailure = 1;

void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

[[noreturn]] void refuseExisting(const std::string& path) {
  std::fflush(stdout);
  writeTo(stderr, path + " existiert bereits - nicht überschrieben.\n");
  std::exit(kExitFailure);
}

}  // namespace

void runInitConfig(const Args& args) {
  const std::string path = args.empty() ? kDefaultConfigPath : args.front();

  // Whatever stands at the path is kept, a dangling symbolic link included, so
  // the new file can never land somewhere the link points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) refuseExisting(path);

  const std::string content = encodeConfigJSON(Config{});

  // O_EXCL closes the gap between the look-up above and the creation here.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kConfigFileMode));
  if (!fd.valid()) {
    if (errno == EEXIST) refuseExisting(path);
    base::fatal(base::errnoError(errno, "open " + path));
  }
  base::Status written = base::writeAll(fd.get(), content, path);
  if (written && fd.close() != 0) written = base::fail(base::errnoError(errno, "close " + path));
  if (!written) {
    ::unlink(path.c_str());  // no half-written configuration stays behind
    base::fatal(written.error());
  }
  writeTo(stdout, "Beispiel-Config geschrieben: " + path + "\nBitte domain, extraHosts und dongle.password anpassen.\n");
}

}  // namespace rovelog
