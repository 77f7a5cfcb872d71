#pragma once

// The TLS side of the tracker listener: the server's key pair and, when client
// certificates are required, the pool of CAs they must chain to and the list
// of those revoked.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"
#include "pki/revocation_list.hpp"

namespace rovelog {

// A TLS server context (TLS 1.2 and 1.3) with the certificate chain from
// `certPath` and the matching private key from `keyPath`.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTLS(const std::string& certPath,
                                                                       const std::string& keyPath);

// The revocation list that client certificates are checked against, which
// may be replaced while handshakes run on any thread: each verification takes
// the list in force when it begins and keeps it to its end. With no list in
// force nothing is checked for revocation.
class ClientRevocation {
 public:
  std::shared_ptr<const RevocationList> current() const;
  void replace(std::shared_ptr<const RevocationList> list);
  // Whether the list in force names the certificate with this serial (serialHex).
  bool revoked(std::string_view serial) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RevocationList> list_;
};

// Adds every parsable certificate of the PEM blocks of type CERTIFICATE in
// `pem` to the context's trust store and requires and verifies client
// certificates for client authentication, and for revocation against what
// `revocation` holds (when given). Returns how many went in; with none, the
// context is left unchanged.
std::size_t requireClientCerts(boost::asio::ssl::context& ctx, std::string_view pem,
                               std::shared_ptr<const ClientRevocation> revocation = nullptr);

// The most of a CA file that is read: a bundle of every public root CA is
// under 1 MiB; a path to something endless fails instead of filling memory.
inline constexpr std::size_t kMaxCAFileBytes = 16 * 1024 * 1024;

}  // namespace rovelog
