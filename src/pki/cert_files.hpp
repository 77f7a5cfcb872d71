#pragma once

// Helpers of the certificate files beside the public ones in gencerts.hpp.

#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/error.hpp"

namespace rovelog {

// mkdir -p with 0700 for every directory it creates; an existing directory
// stays as it is.
base::Status makeDirectories(const std::string& dir);

// The PKCS #1 RSAPrivateKey DER encoding of an RSA key.
base::Result<std::vector<unsigned char>> pkcs1PrivateKeyDer(const EVP_PKEY* key);

}  // namespace rovelog
