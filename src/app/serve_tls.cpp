#include "app/serve_tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "app/ossl.hpp"

namespace rovelog {
namespace {

namespace ssl = boost::asio::ssl;

base::Error tlsError(const std::string& path, const boost::system::error_code& ec) {
  return base::Error(path + ": " + ec.message(), "ssl", ec.value());
}

using BioPtr = OsslPtr<BIO, BIO_free_all>;

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

base::Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errnoError(errno, "open " + path));
  FileCloser closer{fd};
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError(errno, "read " + path));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

base::Result<std::shared_ptr<ssl::context>> makeServerTLS(const std::string& certPath, const std::string& keyPath) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Idle trackers keep no TLS record buffers allocated.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);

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

std::size_t requireClientCerts(ssl::context& ctx, std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  std::size_t added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509) {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input also leaves an error behind
  if (added == 0) return 0;

  SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The chain must be valid now and the leaf usable for client authentication.
  SSL_CTX_set_purpose(ctx.native_handle(), X509_PURPOSE_SSL_CLIENT);
  return added;
}

}  // namespace rovelog
