#include "mqtt/net/transport.hpp"

#include <climits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>

namespace mqtt {

namespace asio = boost::asio;
using boost::system::error_code;
using Awaitable = asio::awaitable<error_code>;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

Awaitable waitFor(TcpSocket& socket, asio::socket_base::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, kAsTuple);
  co_return ec;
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

// ---- plain TCP -------------------------------------------------------------

TcpTransport::TcpTransport(TcpSocket socket) : socket_(std::move(socket)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

ReadResult TcpTransport::readSome(std::span<char> into) {
  ReadResult result;
  result.bytes = socket_.read_some(asio::buffer(into.data(), into.size()), result.ec);
  if (result.ec == asio::error::would_block || result.ec == asio::error::try_again) {
    result.ec = {};
    result.wouldBlock = true;
  }
  return result;
}

std::size_t TcpTransport::writeSome(std::string_view data, error_code& ec) {
  std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return n;
}

Awaitable TcpTransport::writeAll(std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kAsTuple);
  (void)n;
  co_return ec;
}

void TcpTransport::close() {
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

// ---- TLS -------------------------------------------------------------------

TlsTransport::TlsTransport(TcpSocket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!ssl_) return;
  // Idle connections give their record buffers back to OpenSSL; writes may be
  // partial and resumed from a moved buffer, as the writer reuses its buffer.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle()));
  SSL_set_accept_state(ssl_.get());
}

Awaitable TlsTransport::handshake() {
  if (!ssl_) co_return tlsError();
  for (;;) {
    if (closed_) co_return asio::error::operation_aborted;
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) co_return error_code{};
    switch (SSL_get_error(ssl_.get(), rc)) {
      case SSL_ERROR_WANT_READ: {
        if (auto ec = co_await waitFor(socket_, asio::socket_base::wait_read)) co_return ec;
        break;
      }
      case SSL_ERROR_WANT_WRITE: {
        if (auto ec = co_await waitFor(socket_, asio::socket_base::wait_write)) co_return ec;
        break;
      }
      default:
        co_return tlsError();
    }
  }
}

bool TlsTransport::hasBufferedInput() const { return ssl_ && !closed_ && SSL_pending(ssl_.get()) > 0; }

ReadResult TlsTransport::readSome(std::span<char> into) {
  ReadResult result;
  if (closed_) {
    result.ec = asio::error::operation_aborted;
    return result;
  }
  ERR_clear_error();
  std::size_t n = 0;
  int rc = SSL_read_ex(ssl_.get(), into.data(), into.size(), &n);
  if (rc == 1) {
    result.bytes = n;
    return result;
  }
  switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_WANT_READ:
    // A read that has to write (a TLS 1.3 key update) is rare; waiting for
    // readability and retrying lets OpenSSL flush on the next call.
    case SSL_ERROR_WANT_WRITE:
      result.wouldBlock = true;
      return result;
    case SSL_ERROR_ZERO_RETURN:
      result.ec = asio::error::eof;
      return result;
    case SSL_ERROR_SYSCALL:
      result.ec = asio::error::connection_reset;
      ERR_clear_error();
      return result;
    default:
      result.ec = tlsError();
      return result;
  }
}

std::size_t TlsTransport::writeSome(std::string_view data, error_code& ec) {
  std::size_t written = 0;
  while (written < data.size()) {
    if (closed_) {
      ec = asio::error::operation_aborted;
      return written;
    }
    ERR_clear_error();
    std::size_t n = 0;
    int rc = SSL_write_ex(ssl_.get(), data.data() + written, data.size() - written, &n);
    if (rc == 1) {
      written += n;
      continue;
    }
    switch (SSL_get_error(ssl_.get(), rc)) {
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_READ:
        // OpenSSL may hold a record of these bytes already; the writer
        // offers them again and OpenSSL finishes that record first.
        return written;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        ec = asio::error::connection_reset;
        return written;
      default:
        ec = tlsError();
        return written;
    }
  }
  return written;
}

Awaitable TlsTransport::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (closed_) co_return asio::error::operation_aborted;
    ERR_clear_error();
    std::size_t n = 0;
    int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
    if (rc == 1) {
      data.remove_prefix(n);
      continue;
    }
    switch (SSL_get_error(ssl_.get(), rc)) {
      case SSL_ERROR_WANT_WRITE: {
        if (auto ec = co_await waitFor(socket_, asio::socket_base::wait_write)) co_return ec;
        break;
      }
      case SSL_ERROR_WANT_READ: {
        if (auto ec = co_await waitFor(socket_, asio::socket_base::wait_read)) co_return ec;
        break;
      }
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        co_return asio::error::connection_reset;
      default:
        co_return tlsError();
    }
  }
  co_return error_code{};
}

void TlsTransport::close() {
  if (!closed_ && ssl_ && SSL_is_init_finished(ssl_.get())) {
    // Best effort close_notify; the socket is non-blocking, so this never waits.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  closed_ = true;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace mqtt
