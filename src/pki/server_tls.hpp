#pragma once

// The TLS side of the tracker listener: the server's key pair and, when client
// certificates are required, the pool of CAs they must chain to.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"

namespace rovelog {

// A TLS server context (TLS 1.2 and 1.3) with the certificate chain from
// `certPath` and the matching private key from `keyPath`.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTLS(const std::string& certPath,
                                                                       const std::string& keyPath);

// Adds every parsable certificate of the PEM blocks of type CERTIFICATE in
// `pem` to the context's trust store and requires and verifies client
// certificates for client authentication. Returns how many went in; with none,
// the context is left unchanged.
std::size_t requireClientCerts(boost::asio::ssl::context& ctx, std::string_view pem);

// The most of a CA file that is read: a bundle of every public root CA is
// under 1 MiB; a path to something endless fails instead of filling memory.
inline constexpr std::size_t kMaxCAFileBytes = 16 * 1024 * 1024;

}  // namespace rovelog
