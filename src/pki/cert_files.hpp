#pragma once

// Helpers of the certificate files beside the public ones in cert_set.hpp.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.hpp"

namespace rovelog {

// `dir` and `name` joined by one separator, dropping empty and "." elements
// of `dir` (the paths of certPaths are made so).
std::string joinPath(std::string_view dir, std::string_view name);

// mkdir -p with 0700 for every directory it creates; an existing directory
// stays as it is.
base::Status makeDirectories(const std::string& dir);

// `der` as one PEM block of `type`: base64 in lines of 64 characters.
std::string pemText(std::string_view type, std::span<const unsigned char> der);

// The PKCS #1 RSAPrivateKey DER encoding of an RSA key.
base::Result<std::vector<unsigned char>> pkcs1PrivateKeyDer(const EVP_PKEY* key);

}  // namespace rovelog
