/*
 * Both digests end in hexOf, which takes the length OpenSSL reports: 32 bytes for SHA-256, so 64
 * digits.
 */
#include "notify/signature.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace rovelog::notify {
namespace {

std::string hexOf(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first, with leading zeros kept: 0x0a becomes "0a".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

// The MAC covers the exact bytes of `body`, so sign the text as it is sent; even changed
// whitespace gives another value.
std::string signatureHeaderValue(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length);
  return "sha256=" + hexOf(mac, length);
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return hexOf(digest, length);
}

}  // namespace rovelog::notify
