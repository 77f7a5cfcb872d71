#pragma once

// The byte streams a connection runs on: plain TCP and TLS, one class for
// both (TCPTransport, TLSTransport).
//
// Why a layer of our own rather than Asio's ssl::stream: a broker holds many
// connections that are idle nearly all the time, and each one's cost is in
// its buffers. Both transports are driven by readiness: the reader waits
// until the socket is readable and then reads without blocking into a buffer
// it holds only while it handles what arrived, so an idle connection keeps no
// read buffer. For TLS the layer drives OpenSSL directly on the non-blocking
// socket: no intermediate record buffers and no extra copy, and OpenSSL frees
// its own buffers while the connection idles (SSL_MODE_RELEASE_BUFFERS). Reads
// and direct writes are plain non-blocking calls; only a wait for the socket
// costs a coroutine.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include "mqtt/core/hook.hpp"

namespace mqtt {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using TCPSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

// The outcome of a non-blocking read.
struct ReadResult {
  std::size_t bytes = 0;
  bool wouldBlock = false;       // nothing more now: wait for readability
  boost::system::error_code ec;  // end of stream or failure
};

template <bool kTLS>
class Transport {
 public:
  explicit Transport(TCPSocket socket) requires(!kTLS);
  Transport(TCPSocket socket, boost::asio::ssl::context& context) requires(kTLS);

  // The TLS handshake; nothing for plain TCP.
  boost::asio::awaitable<boost::system::error_code> handshake();
  // Bytes already received but not yet handed out (TLS records OpenSSL holds).
  bool hasBufferedInput() const {
    if constexpr (kTLS) {
      return tls_.ssl && !tls_.closed && SSL_pending(tls_.ssl.get()) > 0;
    } else {
      return false;
    }
  }
  ReadResult readSome(std::span<char> into);
  // Whether a read shorter than its buffer took everything the socket held;
  // a TLS read returns one record at most, so it says nothing then.
  static constexpr bool kShortReadDrains = !kTLS;
  // Writes what the socket takes now without waiting; 0 when it takes
  // nothing. Bytes not taken must be offered again, first, to the next write.
  std::size_t writeSome(std::string_view data, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view data);
  // Cancels pending waits and closes the socket; safe to call twice.
  void close();

  bool isTLS() const { return kTLS; }
  // After the handshake: the client's certificate as the handshake verified
  // it; none for TCP, or when the client sent none.
  std::optional<PeerCertificate> peerCertificate() const;
  // After a failed handshake: why the client's certificate did not verify,
  // in OpenSSL's words ("certificate revoked"); empty when that was not it.
  std::string verifyFailure() const;
  TCPSocket& socket() { return socket_; }

 private:
  struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  struct TLSState {
    std::unique_ptr<SSL, SSLFree> ssl;
    bool closed = false;
  };
  struct NoTLS {};

  // Waits for what OpenSSL asked for with `sslError` (SSL_ERROR_WANT_READ or
  // SSL_ERROR_WANT_WRITE).
  boost::asio::awaitable<boost::system::error_code> waitForTLS(int sslError);

  TCPSocket socket_;
  [[no_unique_address]] std::conditional_t<kTLS, TLSState, NoTLS> tls_;
};

using TCPTransport = Transport<false>;
using TLSTransport = Transport<true>;
extern template class Transport<false>;
extern template class Transport<true>;

// The error code for an OpenSSL failure, with the library's reason text.
boost::system::error_code tlsError();

// Whether a failed handshake ended because the client's certificate was
// missing or did not verify against the CA.
bool isPeerCertificateRefusal(const boost::system::error_code& ec);

}  // namespace mqtt
