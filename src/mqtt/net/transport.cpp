#include "mqtt/net/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace mqtt {

namespace asio = boost::asio;
using boost::system::error_code;
using Awaitable = asio::awaitable<error_code>;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

void prepare(TCPSocket& socket) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

bool wantsIO(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

// A read or write that OpenSSL failed for another reason than waiting.
error_code failureOf(int sslError) {
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      return asio::error::connection_reset;
    default:
      return tlsError();
  }
}

}  // namespace

error_code tlsError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return asio::ssl::error::stream_truncated;
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

bool isPeerCertificateRefusal(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
    case SSL_R_NO_CERTIFICATES_RETURNED:
      return true;
    default:
      return false;
  }
}

namespace {

std::string commonNameOf(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) return {};
  std::string name;
  if (static_cast<std::size_t>(length) <= PeerCertificate::kMaxCommonNameBytes)
    name.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

std::string serialOf(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr),
                                                     BN_free);
  if (!number) return {};
  char* hex = BN_bn2hex(number.get());
  if (!hex) return {};
  std::string serial(hex);
  OPENSSL_free(hex);
  return serial;
}

}  // namespace

template <bool kTLS>
std::optional<PeerCertificate> Transport<kTLS>::peerCertificate() const {
  if constexpr (kTLS) {
    X509* cert = tls_.ssl ? SSL_get0_peer_certificate(tls_.ssl.get()) : nullptr;
    if (!cert) return std::nullopt;
    std::optional<PeerCertificate> peer = PeerCertificate{commonNameOf(cert), serialOf(cert)};
    ERR_clear_error();
    return peer;
  }
  return std::nullopt;
}

template <bool kTLS>
std::string Transport<kTLS>::verifyFailure() const {
  if constexpr (kTLS) {
    if (!tls_.ssl) return {};
    const long result = SSL_get_verify_result(tls_.ssl.get());
    if (result != X509_V_OK) return X509_verify_cert_error_string(result);
  }
  return {};
}

template <bool kTLS>
Transport<kTLS>::Transport(TCPSocket socket) requires(!kTLS) : socket_(std::move(socket)) {
  prepare(socket_);
}

template <bool kTLS>
Transport<kTLS>::Transport(TCPSocket socket, asio::ssl::context& context) requires(kTLS) : socket_(std::move(socket)) {
  prepare(socket_);
  tls_.ssl.reset(SSL_new(context.native_handle()));
  SSL* ssl = tls_.ssl.get();
  if (!ssl) return;
  // Idle connections give their record buffers back to OpenSSL; writes may be
  // partial and resumed from a moved buffer, as the writer reuses its buffer.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(ssl, static_cast<int>(socket_.native_handle()));
  SSL_set_accept_state(ssl);
}

template <bool kTLS>
Awaitable Transport<kTLS>::waitForTLS(int sslError) {
  const auto what = sslError == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  auto [ec] = co_await socket_.async_wait(what, kAsTuple);
  co_return ec;
}

template <bool kTLS>
Awaitable Transport<kTLS>::handshake() {
  if constexpr (kTLS) {
    if (!tls_.ssl) co_return tlsError();
    for (;;) {
      if (tls_.closed) co_return asio::error::operation_aborted;
      ERR_clear_error();
      const int rc = SSL_do_handshake(tls_.ssl.get());
      if (rc == 1) co_return error_code{};
      const int sslError = SSL_get_error(tls_.ssl.get(), rc);
      if (!wantsIO(sslError)) co_return tlsError();
      if (auto ec = co_await waitForTLS(sslError)) co_return ec;
    }
  }
  co_return error_code{};
}

template <bool kTLS>
ReadResult Transport<kTLS>::readSome(std::span<char> into) {
  ReadResult result;
  if constexpr (kTLS) {
    if (tls_.closed) {
      result.ec = asio::error::operation_aborted;
      return result;
    }
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(tls_.ssl.get(), into.data(), into.size(), &n);
    if (rc == 1) {
      result.bytes = n;
      return result;
    }
    // A read that has to write (a TLS 1.3 key update) is rare; waiting for
    // readability and retrying lets OpenSSL flush on the next call.
    const int sslError = SSL_get_error(tls_.ssl.get(), rc);
    if (wantsIO(sslError)) {
      result.wouldBlock = true;
    } else {
      result.ec = failureOf(sslError);
    }
  } else {
    result.bytes = socket_.read_some(asio::buffer(into.data(), into.size()), result.ec);
    if (result.ec == asio::error::would_block || result.ec == asio::error::try_again) {
      result.ec = {};
      result.wouldBlock = true;
    }
  }
  return result;
}

template <bool kTLS>
std::size_t Transport<kTLS>::writeSome(std::string_view data, error_code& ec) {
  if constexpr (kTLS) {
    std::size_t written = 0;
    while (written < data.size()) {
      if (tls_.closed) {
        ec = asio::error::operation_aborted;
        return written;
      }
      ERR_clear_error();
      std::size_t n = 0;
      const int rc = SSL_write_ex(tls_.ssl.get(), data.data() + written, data.size() - written, &n);
      if (rc == 1) {
        written += n;
        continue;
      }
      // Waiting: OpenSSL may hold a record of these bytes already; the writer
      // offers them again and OpenSSL finishes that record first.
      const int sslError = SSL_get_error(tls_.ssl.get(), rc);
      if (!wantsIO(sslError)) ec = failureOf(sslError);
      return written;
    }
    return written;
  } else {
    const std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
  }
}

template <bool kTLS>
Awaitable Transport<kTLS>::writeAll(std::string_view data) {
  if constexpr (kTLS) {
    while (!data.empty()) {
      if (tls_.closed) co_return asio::error::operation_aborted;
      ERR_clear_error();
      std::size_t n = 0;
      const int rc = SSL_write_ex(tls_.ssl.get(), data.data(), data.size(), &n);
      if (rc == 1) {
        data.remove_prefix(n);
        continue;
      }
      const int sslError = SSL_get_error(tls_.ssl.get(), rc);
      if (!wantsIO(sslError)) co_return failureOf(sslError);
      if (auto ec = co_await waitForTLS(sslError)) co_return ec;
    }
    co_return error_code{};
  } else {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kAsTuple);
    (void)n;
    co_return ec;
  }
}

template <bool kTLS>
void Transport<kTLS>::close() {
  if constexpr (kTLS) {
    if (!tls_.closed && tls_.ssl && SSL_is_init_finished(tls_.ssl.get())) {
      // Best effort close_notify; the socket is non-blocking, so this never waits.
      ERR_clear_error();
      SSL_shutdown(tls_.ssl.get());
      ERR_clear_error();
    }
    tls_.closed = true;
  }
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

template class Transport<false>;
template class Transport<true>;

}  // namespace mqtt
