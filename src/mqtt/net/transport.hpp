#pragma once

// The byte streams a connection runs on: plain TCP and TLS. Both are driven by
// readiness: the reader waits until the socket is readable and then reads
// without blocking into a buffer it holds only while it handles what arrived,
// so an idle connection keeps no read buffer. The TLS transport drives
// OpenSSL directly on the non-blocking socket (no intermediate record
// buffers) and lets OpenSSL free its own buffers while the connection idles.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

namespace mqtt {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

// The outcome of a non-blocking read.
struct ReadResult {
  std::size_t bytes = 0;
  bool wouldBlock = false;      // nothing more now: wait for readability
  boost::system::error_code ec;  // end of stream or failure
};

class TcpTransport {
 public:
  explicit TcpTransport(TcpSocket socket);

  boost::asio::awaitable<boost::system::error_code> handshake() { co_return boost::system::error_code{}; }
  // Bytes already received but not yet handed out (never for plain TCP).
  bool hasBufferedInput() const { return false; }
  ReadResult readSome(std::span<char> into);
  // A read shorter than its buffer took everything the socket held.
  static constexpr bool kShortReadDrains = true;
  // Writes what the socket takes now without waiting; 0 when it takes nothing.
  std::size_t writeSome(std::string_view data, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view data);
  // Cancels pending waits and closes the socket; safe to call twice.
  void close();

  bool isTls() const { return false; }
  TcpSocket& socket() { return socket_; }

 private:
  TcpSocket socket_;
};

class TlsTransport {
 public:
  TlsTransport(TcpSocket socket, boost::asio::ssl::context& context);

  boost::asio::awaitable<boost::system::error_code> handshake();
  bool hasBufferedInput() const;
  ReadResult readSome(std::span<char> into);
  // A read returns one record at most, so a short read says nothing of what
  // the socket still holds.
  static constexpr bool kShortReadDrains = false;
  // As for TCP. Bytes not taken must be offered again, first, to the next write.
  std::size_t writeSome(std::string_view data, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view data);
  void close();

  bool isTls() const { return true; }
  TcpSocket& socket() { return socket_; }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  TcpSocket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool closed_ = false;
};

// The error code for an OpenSSL failure, with the library's reason text.
boost::system::error_code tlsError();

// Whether a failed handshake ended because the client's certificate was
// missing or did not verify against the CA.
bool isPeerCertificateRefusal(const boost::system::error_code& ec);

}  // namespace mqtt
