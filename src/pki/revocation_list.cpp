// Reading, checking and writing the own CA's revocation list.
#include "pki/revocation_list.hpp"

#include <cerrno>
#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/file_io.hpp"
#include "pki/cert_files.hpp"

namespace rovelog {
namespace {

// Tolerates clocks running a little behind, as the certificates do: a list
// whose lastUpdate lies ahead of the broker's clock fails every handshake.
constexpr std::chrono::hours kBackdate{1};

using CRLStackPtr = std::unique_ptr<STACK_OF(X509_CRL), decltype([](STACK_OF(X509_CRL) * stack) {
                                      // Frees the stack and drops one reference on each list in
                                      // it, so the stack must hold references of its own.
                                      sk_X509_CRL_pop_free(stack, X509_CRL_free);
                                    })>;

base::Error buildError() { return opensslError("Sperrliste erstellen"); }

// The CA of `cas` that issued and signed `crl`.
base::Result<const X509*> issuerOf(const X509_CRL* crl, const std::vector<X509Ptr>& cas) {
  // Tells the two failures apart: a CA of the right name whose key does not fit, or no CA of that
  // name at all. The search goes on after a failed signature, as several CAs may share a name with
  // different keys.
  bool named = false;
  for (const X509Ptr& ca : cas) {
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(ca.get())) != 0) continue;
    named = true;
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    if (key && X509_CRL_verify(const_cast<X509_CRL*>(crl), key) == 1) return ca.get();
  }
  ERR_clear_error();
  if (named) return base::fail("die Signatur der Sperrliste passt nicht zum Schlüssel der CA");
  return base::fail("die Sperrliste stammt nicht von der eigenen CA");
}

// Gives 0 when the extension is absent, does not decode or does not fit into 64 bits, so such a
// list ranks below one with a positive number.
std::int64_t crlNumberOf(const X509_CRL* crl) {
  Asn1IntegerPtr number(static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
  std::int64_t value = 0;
  if (!number || ASN1_INTEGER_get_int64(&value, number.get()) != 1) value = 0;
  ERR_clear_error();
  return value;
}

base::Status addRevoked(X509_CRL* crl, std::string_view serial, std::chrono::sys_seconds when) {
  BIGNUM* raw = nullptr;
  const std::string hex(serial);
  const int digits = hex.empty() ? 0 : BN_hex2bn(&raw, hex.c_str());
  const BignumPtr number(raw);
  // BN_hex2bn stops at the first character that is not a hex digit and returns how many it took:
  // "12G4" gives 2 of 4 and is refused, as is an empty serial.
  if (digits == 0 || digits != static_cast<int>(hex.size())) return base::fail("ungültige Seriennummer: " + hex);
  X509RevokedPtr entry(X509_REVOKED_new());
  Asn1IntegerPtr serialNumber(BN_to_ASN1_INTEGER(number.get(), nullptr));
  Asn1TimePtr date(ASN1_TIME_set(nullptr, static_cast<std::time_t>(when.time_since_epoch().count())));
  // The setters copy serial and date, which are freed here as usual; only the entry itself passes
  // to the list, and only when X509_CRL_add0_revoked succeeds.
  if (!entry || !serialNumber || !date || X509_REVOKED_set_serialNumber(entry.get(), serialNumber.get()) != 1 ||
      X509_REVOKED_set_revocationDate(entry.get(), date.get()) != 1 || X509_CRL_add0_revoked(crl, entry.get()) != 1)
    return base::fail(buildError());
  entry.release();  // the list owns it now
  return {};
}

base::Status addExtensions(X509_CRL* crl, const X509* ca, std::int64_t number) {
  Asn1IntegerPtr crlNumber(ASN1_INTEGER_new());
  if (!crlNumber || ASN1_INTEGER_set_int64(crlNumber.get(), number) != 1 ||
      X509_CRL_add1_ext_i2d(crl, NID_crl_number, crlNumber.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return base::fail(buildError());
  // The key identifier names the CA key that signed, as in the certificates.
  const ASN1_OCTET_STRING* keyID = X509_get0_subject_key_id(const_cast<X509*>(ca));
  // A CA without a subject key identifier gives a list without an authority key identifier; this
  // is no error.
  if (!keyID) return {};
  AuthorityKeyIDPtr akid(AUTHORITY_KEYID_new());
  if (!akid) return base::fail(buildError());
  // A duplicate, because akid frees its keyid along with itself while keyID belongs to the CA
  // certificate.
  akid->keyid = ASN1_OCTET_STRING_dup(keyID);
  if (!akid->keyid || X509_CRL_add1_ext_i2d(crl, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return base::fail(buildError());
  return {};
}

}  // namespace

std::string revocationListPath(const std::string& dir) { return joinPath(dir, "crl.pem"); }

// stack_ holds a reference to the list beside that of crl_, so both are released, one here and one
// by the member.
RevocationList::~RevocationList() { sk_X509_CRL_pop_free(stack_, X509_CRL_free); }

base::Result<std::shared_ptr<const RevocationList>> RevocationList::parse(std::string_view pem,
                                                                          const std::vector<X509Ptr>& cas) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509CRLPtr crl(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!crl) return base::fail(opensslError("keine lesbare Sperrliste (PEM, X509 CRL)"));
  auto issuer = issuerOf(crl.get(), cas);
  if (!issuer) return base::fail(std::move(issuer.error()));

  std::set<std::string, std::less<>> serials;
  // Null for a list without entries; sk_X509_REVOKED_num then gives -1 and the loop does not run.
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
    serials.insert(serialHex(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))));

  CRLStackPtr stack(sk_X509_CRL_new_null());
  // The push adds no reference, so one is taken for the stack first; without it the destructor
  // would free the list twice.
  if (!stack || X509_CRL_up_ref(crl.get()) != 1) return base::fail(opensslError("Sperrliste"));
  if (sk_X509_CRL_push(stack.get(), crl.get()) <= 0) {
    X509_CRL_free(crl.get());
    return base::fail(opensslError("Sperrliste"));
  }
  // Read before the call below, in which crl is moved from.
  const std::int64_t number = crlNumberOf(crl.get());
  return std::shared_ptr<const RevocationList>(
      new RevocationList(std::move(crl), std::move(serials), number, stack.release()));
}

base::Status RevocationList::inForceAt(std::chrono::sys_seconds now) const {
  std::time_t t = static_cast<std::time_t>(now.time_since_epoch().count());
  // X509_cmp_time gives -1 for a time equal to t as well. With now at 12:00:00, a lastUpdate of
  // 12:00:00 passes while a nextUpdate of 12:00:00 counts as expired.
  if (X509_cmp_time(X509_CRL_get0_lastUpdate(crl_.get()), &t) > 0)
    return base::fail("die Sperrliste gilt erst ab ihrem lastUpdate, das in der Zukunft liegt");
  const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl_.get());
  // A list without nextUpdate does not expire.
  if (nextUpdate && X509_cmp_time(nextUpdate, &t) < 0)
    return base::fail("die Sperrliste ist abgelaufen (nextUpdate liegt in der Vergangenheit)");
  return {};
}

base::Result<std::optional<std::shared_ptr<const RevocationList>>> readRevocationList(
    const std::string& path, const std::vector<X509Ptr>& cas) {
  auto pem = base::readFile(path, kMaxRevocationListBytes);
  if (!pem) {
    if (pem.error().is("errno", ENOENT)) return std::nullopt;
    return base::fail(std::move(pem.error()));
  }
  auto list = RevocationList::parse(*pem, cas);
  if (!list) {
    std::string message = path + ": " + list.error().message;
    return base::fail(base::Error::wrap(std::move(message), std::move(list.error())));
  }
  return std::optional(std::move(*list));
}

base::Result<std::string> buildRevocationList(const IssuingCA& ca, const RevocationList* previous,
                                              std::string_view serial, std::chrono::sys_seconds now) {
  X509CRLPtr crl(X509_CRL_new());
  if (!crl || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get())) != 1)
    return base::fail(buildError());
  // A now of 12:00 gives a lastUpdate of 11:00; the new entry itself is dated 12:00, as addRevoked
  // gets now unchanged.
  Asn1TimePtr lastUpdate(
      ASN1_TIME_set(nullptr, static_cast<std::time_t>((now - kBackdate).time_since_epoch().count())));
  if (!lastUpdate || X509_CRL_set1_lastUpdate(crl.get(), lastUpdate.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), X509_get0_notAfter(ca.cert.get())) != 1)
    return base::fail(buildError());

  if (previous) {
    const STACK_OF(X509_REVOKED)* kept = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(previous->crl()));
    for (int i = 0; i < sk_X509_REVOKED_num(kept); ++i) {
      // Copied, since an entry belongs to the list it is in and previous must stay unchanged for
      // others that hold it.
      X509RevokedPtr copy(X509_REVOKED_dup(sk_X509_REVOKED_value(kept, i)));
      if (!copy || X509_CRL_add0_revoked(crl.get(), copy.get()) != 1) return base::fail(buildError());
      copy.release();
    }
  }
  if (auto added = addRevoked(crl.get(), serial, now); !added) return base::fail(std::move(added.error()));
  // Number 7 is followed by 8; with no previous list, or one without a number, the new one gets 1.
  if (auto added = addExtensions(crl.get(), ca.cert.get(), previous ? previous->number() + 1 : 1); !added)
    return base::fail(std::move(added.error()));
  // Sorts the entries by serial. Entries, extensions and their order are covered by the signature,
  // so all of this comes before signing.
  if (X509_CRL_sort(crl.get()) != 1) return base::fail(buildError());
  if (X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()) <= 0)
    return base::fail(opensslError("Sperrliste signieren"));

  unsigned char* raw = nullptr;
  // With raw null, i2d_X509_CRL allocates the buffer itself; der then owns it and frees it after
  // pemText has built its result.
  const int length = i2d_X509_CRL(crl.get(), &raw);
  if (length <= 0) return base::fail(opensslError("Sperrliste kodieren"));
  const OsslBytes der(raw);
  return pemText(PEM_STRING_X509_CRL, std::span<const unsigned char>(raw, static_cast<std::size_t>(length)));
}

}  // namespace rovelog
