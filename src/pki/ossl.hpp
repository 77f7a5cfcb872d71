#pragma once

// Owning pointers for the OpenSSL objects used by rovelog, and their errors.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.hpp"

namespace rovelog {

template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const noexcept { Free(p); }
};

template <class T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T, Free>>;

using BignumPtr = OsslPtr<BIGNUM, BN_free>;
using PkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = OsslPtr<X509, X509_free>;
using X509NamePtr = OsslPtr<X509_NAME, X509_NAME_free>;
using X509ExtPtr = OsslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using Asn1IntegerPtr = OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1OctetStringPtr = OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1TimePtr = OsslPtr<ASN1_TIME, ASN1_TIME_free>;
using GeneralNamesPtr = OsslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = OsslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using AuthorityKeyIDPtr = OsslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using EncoderCtxPtr = OsslPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using X509CRLPtr = OsslPtr<X509_CRL, X509_CRL_free>;
using X509RevokedPtr = OsslPtr<X509_REVOKED, X509_REVOKED_free>;
using BioPtr = OsslPtr<BIO, BIO_free_all>;

// Memory that OpenSSL allocated with OPENSSL_malloc (i2d output and the like).
struct OsslMemFree {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};
using OsslBytes = std::unique_ptr<unsigned char, OsslMemFree>;

// A certificate's serial number in upper-case hex without leading zero bytes,
// as OpenSSL's BN_bn2hex writes it (and `openssl x509 -serial` shows it);
// empty when it cannot be read.
std::string serialHex(const ASN1_INTEGER* serial);

// The oldest error on OpenSSL's error queue as "<what>: <reason>"; empties the
// queue so a later failure does not report a stale cause.
base::Error opensslError(std::string_view what);

}  // namespace rovelog
