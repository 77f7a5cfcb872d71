// The six files of the certificate set: their paths and how they are written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/encoder.h>
#include <openssl/evp.h>

#include "base/file_io.hpp"
#include "base/unique_fd.hpp"
#include "pki/cert_files.hpp"
#include "pki/cert_set.hpp"
#include "pki/ossl.hpp"

namespace rovelog {
namespace {

constexpr mode_t kFileMode = 0600;  // keys and certificates alike: owner only
constexpr mode_t kDirMode = 0700;
constexpr std::size_t kPEMBytesPerLine = 48;  // 48 bytes encode to 64 base64 characters

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ".." stays: resolving it lexically could point past a symbolic link.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (!dir.empty() && dir.front() == '/') joined.push_back('/');
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t end = dir.find('/', pos);
    if (end == std::string_view::npos) end = dir.size();
    const std::string_view part = dir.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      joined.append(part);
      joined.push_back('/');
    }
    pos = end + 1;
  }
  joined.append(name);
  return joined;
}

std::string pemText(std::string_view type, std::span<const unsigned char> der) {
  std::string out = "-----BEGIN ";
  out.append(type);
  out.append("-----\n");
  unsigned char line[4 * kPEMBytesPerLine / 3 + 1];
  for (std::size_t off = 0; off < der.size(); off += kPEMBytesPerLine) {
    const std::size_t n = std::min(kPEMBytesPerLine, der.size() - off);
    const int len = EVP_EncodeBlock(line, der.data() + off, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(len));
    out.push_back('\n');
  }
  out.append("-----END ");
  out.append(type);
  out.append("-----\n");
  return out;
}

certFiles certPaths(const std::string& dir) {
  return certFiles{
      .Dir = dir,
      .CACert = joinPath(dir, "ca.crt"),
      .CAKey = joinPath(dir, "ca.key"),
      .ServerCert = joinPath(dir, "server.crt"),
      .ServerKey = joinPath(dir, "server.key"),
      .DeviceCert = joinPath(dir, "device.crt"),
      .DeviceKey = joinPath(dir, "device.key"),
  };
}

bool serverCertExists(const std::string& dir) {
  const certFiles files = certPaths(dir);
  for (const std::string* path :
       {&files.CACert, &files.ServerCert, &files.ServerKey, &files.DeviceCert, &files.DeviceKey}) {
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return false;
  }
  return true;
}

base::Status makeDirectories(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::errnoError(ENOTDIR, "mkdir " + dir));
  }
  std::size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  const std::size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::size_t parentEnd = slash;
    while (parentEnd > 1 && dir[parentEnd - 1] == '/') --parentEnd;
    if (auto made = makeDirectories(dir.substr(0, parentEnd)); !made) return made;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    const int err = errno;
    // Someone else may have created it in between; that is as good.
    if (err == EEXIST && isDirectory(dir)) return {};
    return base::fail(base::errnoError(err, "mkdir " + dir));
  }
  return {};
}

base::Status writePEM(const std::string& path, std::string_view type, std::span<const unsigned char> der) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return base::fail(base::errnoError(errno, "open " + path));
  if (auto written = base::writeAll(fd.get(), pemText(type, der), path); !written) return written;
  if (fd.close() != 0) return base::fail(base::errnoError(errno, "close " + path));

  const std::string line = "geschrieben: " + path + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

base::Result<std::vector<unsigned char>> pkcs1PrivateKeyDer(const EVP_PKEY* key) {
  // "type-specific" selects the key type's own structure: RSAPrivateKey for RSA.
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
    return base::fail(opensslError("Schlüssel kodieren"));
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) return base::fail(opensslError("Schlüssel kodieren"));
  const OsslBytes owned(data);
  return std::vector<unsigned char>(data, data + len);
}

base::Status writeKey(const std::string& path, const EVP_PKEY* key) {
  auto der = pkcs1PrivateKeyDer(key);
  if (!der) return base::fail(std::move(der.error()));
  const base::Status written = writePEM(path, "RSA PRIVATE KEY", *der);
  OPENSSL_cleanse(der->data(), der->size());
  return written;
}

}  // namespace rovelog
