#pragma once

// The digests of the deliveries: the webhook's signature header and the
// short digest that tells targets apart (OpenSSL).

#include <string>
#include <string_view>

namespace rovelog::notify {

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` with `secret`: the
// value of X-Rovelog-Signature.
std::string signatureHeaderValue(std::string_view secret, std::string_view body);

// The lower-case hex SHA-256 of `text`.
std::string sha256Hex(std::string_view text);

}  // namespace rovelog::notify
