/*
 * Takes an Authorization field apart in one pass: scheme up to the first blank, then base64 text,
 * then the split at a colon. Each step that fails ends in nullopt, so a caller can't tell which
 * one did; whether the name fits an account is left to the login.
 */
#include "access/basic_credentials.hpp"

#include <sodium.h>

#include "access/password.hpp"

namespace rovelog::access {

namespace {

// Name, colon and password, base64-encoded: anything longer is no account's.
constexpr std::size_t kMaxEncodedBytes = (kMaxAccountNameBytes + 1 + kMaxPasswordBytes + 2) / 3 * 4;

bool schemeIsBasic(std::string_view scheme) {
  // The length test also keeps the index into kBasic in range.
  if (scheme.size() != 5) return false;
  constexpr std::string_view kBasic = "basic";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i] >= 'A' && scheme[i] <= 'Z' ? static_cast<char>(scheme[i] - 'A' + 'a') : scheme[i];
    if (c != kBasic[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<BasicCredentials> parseBasicCredentials(std::string_view authorization) {
  const auto blank = authorization.find(' ');
  if (blank == std::string_view::npos || !schemeIsBasic(authorization.substr(0, blank))) return std::nullopt;
  std::string_view encoded = authorization.substr(blank + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  // With a 64-byte name and a 1024-byte password the limit is 1089 bytes, so 363 groups of three
  // and 1452 characters.
  if (encoded.empty() || encoded.size() > kMaxEncodedBytes) return std::nullopt;
  std::string decoded(encoded.size(), '\0');
  std::size_t length = 0;
  // With no ignore set and no end pointer, a stray character anywhere fails the whole decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                        encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  decoded.resize(length);
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

}  // namespace rovelog::access
