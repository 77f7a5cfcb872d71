#include "pki/ossl.hpp"

#include <openssl/err.h>

#include <array>
#include <string>

namespace rovelog {

std::string serialHex(const ASN1_INTEGER* serial) {
  BignumPtr number(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!number) return {};
  char* hex = BN_bn2hex(number.get());
  if (!hex) return {};
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

base::Error opensslError(std::string_view what) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  std::string msg(what);
  msg += ": ";
  if (first == 0) {
    msg += "unbekannter OpenSSL-Fehler";
    return base::Error(std::move(msg), "ssl", 0);
  }
  std::array<char, 256> text{};
  ERR_error_string_n(first, text.data(), text.size());
  msg += text.data();
  return base::Error(std::move(msg), "ssl", static_cast<int>(ERR_GET_REASON(first)));
}

}  // namespace rovelog
