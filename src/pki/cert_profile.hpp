#pragma once

// The X.509 profile of rovelog's CA, server and device certificates.

// The subject CN of the device certificate that gencerts makes, shared by
// every tracker that carries it.
inline constexpr const char* kSharedDeviceCommonName = "fmc003";

#include <string>
#include <vector>

#include "pki/cert_set.hpp"
#include "pki/ossl.hpp"
#include "base/error.hpp"

namespace rovelog {

// A fresh RSA 2048 key with public exponent 65537.
base::Result<PkeyPtr> generateRsaKey();

// The self-signed CA certificate; its subject key identifier is the leftmost
// 160 bits of SHA-256 over the public key bits.
base::Result<X509Ptr> buildCACert(EVP_PKEY* caKey, const BIGNUM* serial, const Validity& validity);

// Server and device certificates, signed by the CA, named after `issuer`.
// The server certificate carries `hosts` as subject alternative names.
base::Result<X509Ptr> buildServerCert(EVP_PKEY* key, const BIGNUM* serial, const Validity& validity,
                                      const X509* issuer, EVP_PKEY* caKey, const std::vector<std::string>& hosts);
base::Result<X509Ptr> buildDeviceCert(EVP_PKEY* key, const BIGNUM* serial, const Validity& validity,
                                      const X509* issuer, EVP_PKEY* caKey);
// A device certificate of its own for one tracker: the profile of the shared
// one with `commonName` (the tracker's IMEI) as the subject's CN.
base::Result<X509Ptr> buildOwnDeviceCert(EVP_PKEY* key, const BIGNUM* serial, const Validity& validity,
                                         const X509* issuer, EVP_PKEY* caKey, const std::string& commonName);

// DER encoding of a certificate and back.
base::Result<std::vector<unsigned char>> certDer(const X509* cert);
base::Result<X509Ptr> parseCertDer(const std::vector<unsigned char>& der);

}  // namespace rovelog
