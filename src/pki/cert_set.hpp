#pragma once

// rovelog's own small CA: the CA, server and device certificates with their
// keys, the six files that hold them, and the gencerts command.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "pki/ossl.hpp"
#include "base/error.hpp"

namespace rovelog {

// The certificate directory as given and the paths of its six files.
struct certFiles {
  std::string Dir;
  std::string CACert;
  std::string CAKey;
  std::string ServerCert;
  std::string ServerKey;
  std::string DeviceCert;
  std::string DeviceKey;
};

// The paths of the set in `dir`; touches no file.
certFiles certPaths(const std::string& dir);

// True when ca.crt, server.crt, server.key, device.crt and device.key can all be
// stat'ed. ca.key is not needed by the running broker, so it does not count.
bool serverCertExists(const std::string& dir);

// Creates the directory (0700, with parents) and writes a fresh CA, server and
// device certificate with their keys, printing "geschrieben: <path>" per file.
// `hosts` become the server certificate's subject alternative names; a
// lifetime of 0 or less means 5 years. On an error, files written so far stay.
base::Result<certFiles> GenerateCerts(const std::string& dir, const std::vector<std::string>& hosts,
                                      std::int64_t lifetimeYears);

// The same with the moment of generation given, so validity can be checked.
base::Result<certFiles> GenerateCerts(const std::string& dir, const std::vector<std::string>& hosts,
                                      std::int64_t lifetimeYears, std::chrono::system_clock::time_point now);

// The validity window of one generation: notBefore = now - 1 h, notAfter =
// notBefore + years calendar years (29 February rolls over to 1 March).
// Fails when notAfter does not fit a four-digit year.
struct Validity {
  std::chrono::sys_seconds notBefore;
  std::chrono::sys_seconds notAfter;
};
base::Result<Validity> certValidity(std::chrono::system_clock::time_point now, std::int64_t lifetimeYears);

// A uniformly random 128-bit serial number from the CSPRNG; ends the program
// through fatal when the random source fails.
BignumPtr mustSerial();

// Writes one PEM block of `type` holding `der` to `path` (created 0600, an
// existing file keeps its bits), then prints "geschrieben: <path>".
base::Status writePEM(const std::string& path, std::string_view type, std::span<const unsigned char> der);

// writePEM of the PKCS #1 RSAPrivateKey encoding of `key` as "RSA PRIVATE KEY".
base::Status writeKey(const std::string& path, const EVP_PKEY* key);

// The explanation of which file goes where, for the directory of `files`.
std::string certInfoText(const certFiles& files);
// Prints certInfoText to standard output.
void printCertInfo(const certFiles& files);

}  // namespace rovelog
