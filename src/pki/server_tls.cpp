#include "pki/server_tls.hpp"

#include <mutex>
#include <unordered_map>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "pki/issuing_ca.hpp"
#include "pki/ossl.hpp"

namespace rovelog {
namespace {

namespace ssl = boost::asio::ssl;

base::Error tlsError(const std::string& path, const boost::system::error_code& ec) {
  return base::Error(path + ": " + ec.message(), "ssl", ec.value());
}

constexpr unsigned char kSessionContext[] = "rovelog mqtt";

// OpenSSL keeps a parsed copy of every certificate a client sent for as long
// as the connection lasts: some 7 KiB per tracker with the CA certificate the
// trackers send along, a third of what an idle TLS connection costs. All
// trackers of a fleet carry the same device certificate, so certificates that
// passed verification once are kept here, and a later handshake presenting the
// same bytes verifies, and keeps, the shared copy instead of its own.
class SharedClientCerts {
 public:
  SharedClientCerts() = default;
  SharedClientCerts(const SharedClientCerts&) = delete;
  SharedClientCerts& operator=(const SharedClientCerts&) = delete;
  ~SharedClientCerts() {
    for (auto& entry : certs_) X509_free(entry.second);
  }

  // Swaps the certificates the client sent for known copies with the same bytes.
  void substitute(X509_STORE_CTX* ctx) {
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
    if (!sent) return;
    std::lock_guard lock(mutex_);
    if (certs_.empty()) return;
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* own = sk_X509_value(sent, i);
      auto known = certs_.find(encoded(own));
      if (known == certs_.end() || known->second == own) continue;
      X509_up_ref(known->second);
      sk_X509_set(sent, i, known->second);
      if (X509_STORE_CTX_get0_cert(ctx) == own) X509_STORE_CTX_set_cert(ctx, known->second);
      X509_free(own);
    }
  }

  // Keeps the certificates of a chain that has just been verified. Only
  // verified chains come in, so a stranger cannot fill the table.
  void remember(X509_STORE_CTX* ctx) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    if (!chain) return;
    std::lock_guard lock(mutex_);
    for (int i = 0; i < sk_X509_num(chain) && certs_.size() < kMaxCerts; ++i) {
      X509* cert = sk_X509_value(chain, i);
      std::string der = encoded(cert);
      if (der.empty() || certs_.contains(der)) continue;
      X509_up_ref(cert);
      certs_.emplace(std::move(der), cert);
    }
  }

 private:
  // A fleet has a few certificates; fleets with one per device just miss the sharing.
  static constexpr std::size_t kMaxCerts = 256;

  static std::string encoded(X509* cert) {
    int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &out) != length) return {};
    return der;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, X509*> certs_;
};

// What verifying a client needs beside the trust store: the certificates
// shared between handshakes and the revocation list in force.
struct ClientVerification {
  SharedClientCerts shared;
  std::shared_ptr<const ClientRevocation> revocation;
};

int verifyClientChain(X509_STORE_CTX* ctx, void* arg) {
  auto* verification = static_cast<ClientVerification*>(arg);
  verification->shared.substitute(ctx);
  // Held to the end of this verification, whatever replaces it meanwhile.
  const std::shared_ptr<const RevocationList> list =
      verification->revocation ? verification->revocation->current() : nullptr;
  if (list) {
    // The leaf is checked; the CA at the root of the chain is the list's issuer.
    X509_STORE_CTX_set0_crls(ctx, list->stack());
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_CRL_CHECK);
  }
  const int verified = X509_verify_cert(ctx);
  if (list) X509_STORE_CTX_set0_crls(ctx, nullptr);  // the context may outlive `list`
  if (verified == 1) verification->shared.remember(ctx);
  return verified;
}

// The CA that gencerts makes has no cRLSign key usage, and OpenSSL refuses a
// revocation list of such an issuer. The only list a verification here sees
// is the one rovelog read and checked against the CA's key itself, so that
// one objection is waived; every other check of it (its signature, its
// dates) and of the certificate stands.
int waiveOwnListIssuerKeyUsage(int preverified, X509_STORE_CTX* ctx) {
  if (preverified == 0 && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_KEYUSAGE_NO_CRL_SIGN) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  return preverified;
}

// A client that resumes a session from a ticket is not verified again; one
// whose certificate has been revoked since must make a full handshake, which
// checks its certificate against the list in force.
SSL_TICKET_RETURN decryptTicket(SSL*, SSL_SESSION* session, const unsigned char*, std::size_t,
                                SSL_TICKET_STATUS status, void* arg) {
  // Without a ticket to use OpenSSL's own choice stands: a full handshake.
  if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) return SSL_TICKET_RETURN_IGNORE_RENEW;
  const auto* verification = static_cast<const ClientVerification*>(arg);
  const X509* peer = SSL_SESSION_get0_peer(session);
  if (peer && verification->revocation &&
      verification->revocation->revoked(serialHex(X509_get0_serialNumber(peer))))
    return SSL_TICKET_RETURN_IGNORE_RENEW;
  return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
}

void freeClientVerification(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<ClientVerification> owned(static_cast<ClientVerification*>(ptr));
}

// The verification state lives as long as the context: it is the context's extra data.
int clientVerificationIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeClientVerification);
  return index;
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> makeServerTLS(const std::string& certPath, const std::string& keyPath) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Idle trackers keep no TLS record buffers allocated.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // A tracker that reconnects may resume its session from a ticket and skip
  // the RSA work. Resuming needs a session context: with client certificates
  // required, OpenSSL fails the handshake of a resuming client without one.
  // The ticket carries the whole session, so the server keeps no cache.
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);

  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certPath, ec);
  if (ec) return base::fail(tlsError(certPath, ec));
  ctx->use_private_key_file(keyPath, ssl::context::pem, ec);
  if (ec) return base::fail(tlsError(keyPath, ec));
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return base::fail(base::Error(keyPath + ": private key does not match the certificate " + certPath, "ssl", 0));
  }
  return ctx;
}

std::shared_ptr<const RevocationList> ClientRevocation::current() const {
  std::lock_guard lock(mutex_);
  return list_;
}

void ClientRevocation::replace(std::shared_ptr<const RevocationList> list) {
  std::lock_guard lock(mutex_);
  list_.swap(list);
  // The old list goes when the last verification holding it is done.
}

bool ClientRevocation::revoked(std::string_view serial) const {
  const auto list = current();
  return list && list->revoked(serial);
}

std::size_t requireClientCerts(ssl::context& ctx, std::string_view pem,
                               std::shared_ptr<const ClientRevocation> revocation) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  std::size_t added = 0;
  for (const X509Ptr& cert : certsFromPEM(pem))
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  ERR_clear_error();
  if (added == 0) return 0;

  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, waiveOwnListIssuerKeyUsage);
  // The chain must be valid now and the leaf usable for client authentication.
  SSL_CTX_set_purpose(native, X509_PURPOSE_SSL_CLIENT);
  const int index = clientVerificationIndex();
  auto* verification = static_cast<ClientVerification*>(SSL_CTX_get_ex_data(native, index));
  if (!verification && index >= 0) {
    auto owned = std::make_unique<ClientVerification>();
    if (SSL_CTX_set_ex_data(native, index, owned.get()) == 1) verification = owned.release();
  }
  if (!verification) return added;
  verification->revocation = std::move(revocation);
  SSL_CTX_set_cert_verify_callback(native, verifyClientChain, verification);
  if (verification->revocation) SSL_CTX_set_session_ticket_cb(native, nullptr, decryptTicket, verification);
  return added;
}

}  // namespace rovelog
