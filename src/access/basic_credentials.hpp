#pragma once

// HTTP Basic credentials (RFC 7617) from an Authorization header field.

#include <optional>
#include <string>
#include <string_view>

namespace rovelog::access {

struct BasicCredentials {
  std::string name;
  std::string password;
};

// The name and password of "Basic base64(name:password)"; nullopt for any
// other scheme or for text that does not decode. The name ends at the first
// colon; the password may hold more.
std::optional<BasicCredentials> parseBasicCredentials(std::string_view authorization);

}  // namespace rovelog::access
