// Builds and signs the three certificates of the set.
#include "pki/cert_profile.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <array>
#include <ctime>

#include "base/fatal.hpp"

namespace rovelog {
namespace {

constexpr unsigned int kRsaBits = 2048;
constexpr unsigned int kRsaPublicExponent = 65537;
constexpr int kSerialBits = 128;
constexpr unsigned int kKeyIDBytes = 20;  // RFC 7093 method 1: leftmost 160 bits
constexpr const char* kOrganization = "rovelog";

struct Profile {
  const char* commonName;
  const char* keyUsage;     // in OpenSSL's extension syntax
  const char* extKeyUsage;  // nullptr: no extended key usage
  bool ca;
};

constexpr Profile kCAProfile{"rovelog CA", "critical,digitalSignature,keyCertSign", nullptr, true};
constexpr Profile kServerProfile{"rovelog server", "critical,digitalSignature,keyEncipherment", "serverAuth", false};
constexpr Profile kDeviceProfile{kSharedDeviceCommonName, "critical,digitalSignature,keyEncipherment", "clientAuth",
                                 false};

base::Error buildError() { return opensslError("Zertifikat erstellen"); }

Asn1TimePtr asn1Time(std::chrono::sys_seconds t) {
  return Asn1TimePtr(ASN1_TIME_set(nullptr, static_cast<std::time_t>(t.time_since_epoch().count())));
}

base::Status addNameEntry(X509_NAME* name, const char* field, const char* value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                 -1, 0) != 1)
    return base::fail(buildError());
  return {};
}

base::Status addConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return base::fail(buildError());
  return {};
}

// Everything but the key identifiers and the subject alternative names.
base::Result<X509Ptr> newCert(EVP_PKEY* key, const BIGNUM* serial, const Validity& validity, const Profile& profile,
                              const X509* issuer) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::fail(buildError());

  Asn1IntegerPtr serialNumber(BN_to_ASN1_INTEGER(serial, nullptr));
  if (!serialNumber || X509_set_serialNumber(cert.get(), serialNumber.get()) != 1) return base::fail(buildError());

  Asn1TimePtr notBefore = asn1Time(validity.notBefore);
  Asn1TimePtr notAfter = asn1Time(validity.notAfter);
  if (!notBefore || !notAfter || X509_set1_notBefore(cert.get(), notBefore.get()) != 1 ||
      X509_set1_notAfter(cert.get(), notAfter.get()) != 1)
    return base::fail(buildError());

  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (auto added = addNameEntry(subject, "O", kOrganization); !added) return base::fail(added.error());
  if (auto added = addNameEntry(subject, "CN", profile.commonName); !added) return base::fail(added.error());
  const X509_NAME* issuerName = issuer ? X509_get_subject_name(issuer) : subject;
  if (X509_set_issuer_name(cert.get(), issuerName) != 1 || X509_set_pubkey(cert.get(), key) != 1)
    return base::fail(buildError());

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? const_cast<X509*>(issuer) : cert.get(), cert.get(), nullptr, nullptr, 0);
  if (auto added = addConfExtension(cert.get(), &ctx, NID_key_usage, profile.keyUsage); !added)
    return base::fail(added.error());
  if (profile.extKeyUsage) {
    if (auto added = addConfExtension(cert.get(), &ctx, NID_ext_key_usage, profile.extKeyUsage); !added)
      return base::fail(added.error());
  }
  if (profile.ca) {
    if (auto added = addConfExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE"); !added)
      return base::fail(added.error());
  }
  return cert;
}

base::Status addSubjectKeyID(X509* cert) {
  const ASN1_BIT_STRING* keyBits = X509_get0_pubkey_bitstr(cert);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLen = 0;
  if (!keyBits || EVP_Digest(ASN1_STRING_get0_data(keyBits), static_cast<std::size_t>(ASN1_STRING_length(keyBits)),
                             digest.data(), &digestLen, EVP_sha256(), nullptr) != 1)
    return base::fail(buildError());
  Asn1OctetStringPtr keyID(ASN1_OCTET_STRING_new());
  if (!keyID || ASN1_OCTET_STRING_set(keyID.get(), digest.data(), kKeyIDBytes) != 1 ||
      X509_add1_ext_i2d(cert, NID_subject_key_identifier, keyID.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return base::fail(buildError());
  return {};
}

base::Status addAuthorityKeyID(X509* cert, const X509* issuer) {
  const ASN1_OCTET_STRING* issuerKeyID = X509_get0_subject_key_id(const_cast<X509*>(issuer));
  if (!issuerKeyID) return base::fail("Zertifikat erstellen: der CA fehlt die Schlüsselkennung");
  AuthorityKeyIDPtr akid(AUTHORITY_KEYID_new());
  if (!akid) return base::fail(buildError());
  akid->keyid = ASN1_OCTET_STRING_dup(issuerKeyID);
  if (!akid->keyid || X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return base::fail(buildError());
  return {};
}

base::Status pushName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  GeneralNamePtr name(GENERAL_NAME_new());
  if (!name) {
    ASN1_STRING_free(value);
    return base::fail(buildError());
  }
  GENERAL_NAME_set0_value(name.get(), type, value);
  if (sk_GENERAL_NAME_push(names, name.get()) <= 0) return base::fail(buildError());
  name.release();
  return {};
}

base::Status pushString(GENERAL_NAMES* names, int type, int asn1Type, const unsigned char* data, std::size_t len) {
  ASN1_STRING* value = ASN1_STRING_type_new(asn1Type);
  if (!value || ASN1_STRING_set(value, data, static_cast<int>(len)) != 1) {
    ASN1_STRING_free(value);
    return base::fail(buildError());
  }
  return pushName(names, type, value);
}

bool isAsciiWithoutNul(const std::string& text) {
  for (const unsigned char c : text)
    if (c == 0 || c >= 0x80) return false;
  return true;
}

// dNSName entries first, then iPAddress entries, each in host-list order.
base::Status addSubjectAltNames(X509* cert, const std::vector<std::string>& hosts) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return base::fail(buildError());
  std::vector<std::vector<unsigned char>> addresses;
  for (const std::string& host : hosts) {
    // A NUL would cut the text short for inet_pton and for C-string readers of the name.
    if (!isAsciiWithoutNul(host))
      return base::fail("Hostname \"" + host + "\" passt nicht als DNS-Name ins Zertifikat (nur ASCII erlaubt)");
    std::array<unsigned char, 16> addr{};
    if (inet_pton(AF_INET, host.c_str(), addr.data()) == 1) {
      addresses.emplace_back(addr.begin(), addr.begin() + 4);
      continue;
    }
    if (inet_pton(AF_INET6, host.c_str(), addr.data()) == 1) {
      addresses.emplace_back(addr.begin(), addr.end());
      continue;
    }
    if (auto pushed = pushString(names.get(), GEN_DNS, V_ASN1_IA5STRING,
                                 reinterpret_cast<const unsigned char*>(host.data()), host.size());
        !pushed)
      return pushed;
  }
  for (const auto& addr : addresses) {
    if (auto pushed = pushString(names.get(), GEN_IPADD, V_ASN1_OCTET_STRING, addr.data(), addr.size()); !pushed)
      return pushed;
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return base::fail(buildError());
  return {};
}

base::Status sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return base::fail(opensslError("Zertifikat signieren"));
  return {};
}

}  // namespace

base::Result<PkeyPtr> generateRsaKey() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return base::fail(opensslError("RSA-Schlüssel erzeugen"));
  unsigned int bits = kRsaBits;
  unsigned int exponent = kRsaPublicExponent;
  const std::array<OSSL_PARAM, 3> params{
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_CTX_set_params(ctx.get(), params.data()) <= 0 || EVP_PKEY_generate(ctx.get(), &raw) <= 0)
    return base::fail(opensslError("RSA-Schlüssel erzeugen"));
  return PkeyPtr(raw);
}

BignumPtr mustSerial() {
  BignumPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    base::fatal(opensslError("Seriennummer erzeugen"));
  return serial;
}

base::Result<X509Ptr> buildCACert(EVP_PKEY* caKey, const BIGNUM* serial, const Validity& validity) {
  auto cert = newCert(caKey, serial, validity, kCAProfile, nullptr);
  if (!cert) return cert;
  if (auto added = addSubjectKeyID(cert->get()); !added) return base::fail(added.error());
  if (auto signed_ = sign(cert->get(), caKey); !signed_) return base::fail(signed_.error());
  return cert;
}

base::Result<X509Ptr> buildServerCert(EVP_PKEY* key, const BIGNUM* serial, const Validity& validity,
                                      const X509* issuer, EVP_PKEY* caKey, const std::vector<std::string>& hosts) {
  auto cert = newCert(key, serial, validity, kServerProfile, issuer);
  if (!cert) return cert;
  if (auto added = addAuthorityKeyID(cert->get(), issuer); !added) return base::fail(added.error());
  if (auto added = addSubjectAltNames(cert->get(), hosts); !added) return base::fail(added.error());
  if (auto signed_ = sign(cert->get(), caKey); !signed_) return base::fail(signed_.error());
  return cert;
}

base::Result<X509Ptr> buildDeviceCert(EVP_PKEY* key, const BIGNUM* serial, const Validity& validity,
                                      const X509* issuer, EVP_PKEY* caKey) {
  return buildOwnDeviceCert(key, serial, validity, issuer, caKey, kDeviceProfile.commonName);
}

base::Result<X509Ptr> buildOwnDeviceCert(EVP_PKEY* key, const BIGNUM* serial, const Validity& validity,
                                         const X509* issuer, EVP_PKEY* caKey, const std::string& commonName) {
  Profile profile = kDeviceProfile;
  profile.commonName = commonName.c_str();
  auto cert = newCert(key, serial, validity, profile, issuer);
  if (!cert) return cert;
  if (auto added = addAuthorityKeyID(cert->get(), issuer); !added) return base::fail(added.error());
  if (auto signed_ = sign(cert->get(), caKey); !signed_) return base::fail(signed_.error());
  return cert;
}

base::Result<std::vector<unsigned char>> certDer(const X509* cert) {
  unsigned char* raw = nullptr;
  const int len = i2d_X509(cert, &raw);
  if (len <= 0) return base::fail(opensslError("Zertifikat kodieren"));
  const OsslBytes owned(raw);
  return std::vector<unsigned char>(raw, raw + len);
}

base::Result<X509Ptr> parseCertDer(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::fail(opensslError("Zertifikat dekodieren"));
  return cert;
}

}  // namespace rovelog
