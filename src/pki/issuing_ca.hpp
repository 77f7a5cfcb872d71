#pragma once

// The own CA as the device commands use it: its certificate and its key, read
// from ca.crt and ca.key, to issue device certificates and revocation lists.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pki/cert_set.hpp"
#include "pki/ossl.hpp"

namespace rovelog {

struct IssuingCA {
  X509Ptr cert;
  PkeyPtr key;
};

// The most of a certificate or key file that is read; far beyond any real one.
inline constexpr std::size_t kMaxCertFileBytes = 1024 * 1024;

// ca.crt and ca.key of `files`. A missing ca.key is said as such (serve runs
// without it, so a set may lack it on purpose); a key that does not belong to
// the certificate is an error too.
base::Result<IssuingCA> loadIssuingCA(const certFiles& files);

// Every certificate of the PEM blocks of type CERTIFICATE in `pem`, in order;
// other blocks are skipped.
std::vector<X509Ptr> certsFromPEM(std::string_view pem);

// The one certificate of the PEM file at `path`.
base::Result<X509Ptr> readCertFile(const std::string& path);

}  // namespace rovelog
