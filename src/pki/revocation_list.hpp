#pragma once

// The own CA's certificate revocation list (crl.pem in the certificate
// directory): an X.509 v2 CRL with a CRL number that grows by one with every
// list written, read back and checked against the CA before anything trusts it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "base/error.hpp"
#include "pki/issuing_ca.hpp"
#include "pki/ossl.hpp"

namespace rovelog {

// Where the list lives in the certificate directory `dir`.
std::string revocationListPath(const std::string& dir);

// The most of crl.pem that is read: some 400,000 entries.
inline constexpr std::size_t kMaxRevocationListBytes = 16 * 1024 * 1024;

// A parsed list whose signature verified against a CA. Immutable, so that
// handshakes on any thread may use it while a newer one takes its place.
class RevocationList {
 public:
  // The list in `pem`, which must be one X509 CRL issued and signed by one of
  // `cas`. Errors say what is wrong with it.
  static base::Result<std::shared_ptr<const RevocationList>> parse(std::string_view pem,
                                                                   const std::vector<X509Ptr>& cas);

  ~RevocationList();
  RevocationList(const RevocationList&) = delete;
  RevocationList& operator=(const RevocationList&) = delete;

  // Whether the certificate with this serial (serialHex) is revoked.
  bool revoked(std::string_view serial) const { return serials_.contains(serial); }
  const std::set<std::string, std::less<>>& serials() const { return serials_; }
  // The CRL number; 0 for a list without one.
  std::int64_t number() const { return number_; }
  const X509_CRL* crl() const { return crl_.get(); }
  // OpenSSL refuses every certificate checked against a list that is not yet
  // or no longer valid, so a list whose lastUpdate lies after `now`, or whose
  // nextUpdate before it, is never put in force.
  base::Status inForceAt(std::chrono::sys_seconds now) const;
  // The list as a stack of one, for a verification context to check against
  // (X509_STORE_CTX_set0_crls); it lives as long as this object.
  STACK_OF(X509_CRL) * stack() const { return stack_; }

 private:
  RevocationList(X509CRLPtr crl, std::set<std::string, std::less<>> serials, std::int64_t number,
                 STACK_OF(X509_CRL) * stack)
      : crl_(std::move(crl)), serials_(std::move(serials)), number_(number), stack_(stack) {}

  X509CRLPtr crl_;
  std::set<std::string, std::less<>> serials_;
  std::int64_t number_ = 0;
  STACK_OF(X509_CRL) * stack_ = nullptr;
};

// The list at `path`: nullopt when there is no such file, an error when it
// cannot be read or is no valid list of one of `cas`.
base::Result<std::optional<std::shared_ptr<const RevocationList>>> readRevocationList(
    const std::string& path, const std::vector<X509Ptr>& cas);

// A new list, as PEM text, signed by `ca`: every entry of `previous` (none
// when null) and `serial` revoked at `now`, the CRL number one more than
// that of `previous`; lastUpdate `now`, nextUpdate the end of the CA's own
// validity (the list is written anew with each revocation and never fetched
// from elsewhere, so it stays in force as long as the CA it belongs to).
base::Result<std::string> buildRevocationList(const IssuingCA& ca, const RevocationList* previous,
                                              std::string_view serial, std::chrono::sys_seconds now);

}  // namespace rovelog
