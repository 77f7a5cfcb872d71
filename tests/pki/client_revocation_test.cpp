// The server's TLS context against the revocation list in force: handshakes
// of real OpenSSL clients, in memory, with certificates as gencerts and
// `device cert` make them. No list checks nothing; a list refuses what it
// names, for the next handshake once it replaces another, and also for a
// client that comes back with a session ticket from before.
#include "pki/server_tls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "pki/device_cert.hpp"
#include "pki/issuing_ca.hpp"
#include "pki/revocation_list.hpp"
#include "pki_test_support.hpp"

namespace rovelog {
namespace {

using test::fileText;
using test::ScratchDir;

constexpr const char* kIMEI = "356307042441013";
constexpr const char* kOtherIMEI = "490154203237518";
// Rounds of both sides' handshake steps; a handshake takes a handful.
constexpr int kMaxHandshakeRounds = 50;

using SSLPtr = OsslPtr<SSL, SSL_free>;
using SSLContextPtr = OsslPtr<SSL_CTX, SSL_CTX_free>;
using SessionPtr = OsslPtr<SSL_SESSION, SSL_SESSION_free>;

struct Handshake {
  bool done = false;
  long verifyResult = X509_V_OK;  // the server's verdict on the client's certificate
  bool resumed = false;
  SessionPtr session;  // the client's, for a later resumption
};

// One handshake over a BIO pair; the client reads what follows it (TLS 1.3
// sends its session tickets then).
Handshake shakeHands(SSL_CTX* server, SSL_CTX* client, SSL_SESSION* resume = nullptr) {
  SSLPtr s(SSL_new(server));
  SSLPtr c(SSL_new(client));
  BIO* serverEnd = nullptr;
  BIO* clientEnd = nullptr;
  BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0);
  SSL_set_bio(s.get(), serverEnd, serverEnd);
  SSL_set_bio(c.get(), clientEnd, clientEnd);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  if (resume) SSL_set_session(c.get(), resume);
  Handshake result;
  for (int round = 0; round < kMaxHandshakeRounds; ++round) {
    const int clientStep = SSL_do_handshake(c.get());
    const int serverStep = SSL_do_handshake(s.get());
    if (clientStep == 1 && serverStep == 1) {
      result.done = true;
      break;
    }
    const int serverError = SSL_get_error(s.get(), serverStep);
    if (serverStep != 1 && serverError != SSL_ERROR_WANT_READ && serverError != SSL_ERROR_WANT_WRITE) break;
  }
  result.verifyResult = SSL_get_verify_result(s.get());
  if (result.done) {
    char byte = 0;
    SSL_read(c.get(), &byte, 1);  // takes the tickets in; nothing else comes
    result.resumed = SSL_session_reused(s.get()) == 1;
    result.session.reset(SSL_get1_session(c.get()));
    // A session that ends without close_notify is no longer resumable.
    SSL_shutdown(c.get());
    SSL_shutdown(s.get());
  }
  ERR_clear_error();
  return result;
}

class RevocationInForce : public testing::Test {
 protected:
  void SetUp() override {
    files_ = test::generateQuietly(dir_.path("certs"));
    for (const char* imei : {kIMEI, kOtherIMEI}) {
      auto issued = issueDeviceCert(files_, imei, 5, false, std::chrono::system_clock::now());
      ASSERT_TRUE(issued) << issued.error().message;
    }
    auto tls = makeServerTLS(files_.ServerCert, files_.ServerKey);
    ASSERT_TRUE(tls) << tls.error().message;
    server_ = std::move(*tls);
    ASSERT_EQ(requireClientCerts(*server_, fileText(files_.CACert), revocation_), 1u);
  }

  SSLContextPtr clientWith(const std::string& cert, const std::string& key, int maxVersion) const {
    SSLContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), files_.CACert.c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
  }
  SSLContextPtr deviceClient(const char* imei, int maxVersion = TLS1_3_VERSION) const {
    const DeviceCertPaths paths = deviceCertPaths(files_.Dir, imei);
    return clientWith(paths.cert, paths.key, maxVersion);
  }

  // Puts in force the list that revokes the certificates of `imeis` (on top of what is in force).
  void revoke(std::initializer_list<const char*> imeis) {
    auto ca = loadIssuingCA(files_);
    ASSERT_TRUE(ca);
    std::shared_ptr<const RevocationList> list = revocation_->current();
    for (const char* imei : imeis) {
      auto device = readDeviceCert(deviceCertPaths(files_.Dir, imei).cert);
      ASSERT_TRUE(device);
      auto pem = buildRevocationList(*ca, list.get(), device->serial,
                                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
      ASSERT_TRUE(pem);
      auto parsed = RevocationList::parse(*pem, certsFromPEM(fileText(files_.CACert)));
      ASSERT_TRUE(parsed) << parsed.error().message;
      list = *parsed;
    }
    revocation_->replace(list);
  }

  SSL_CTX* server() const { return server_->native_handle(); }

  ScratchDir dir_;
  certFiles files_;
  std::shared_ptr<ClientRevocation> revocation_ = std::make_shared<ClientRevocation>();
  std::shared_ptr<boost::asio::ssl::context> server_;
};

TEST_F(RevocationInForce, WithoutAListEveryCertificateOfTheCAIsTaken) {
  for (const char* imei : {kIMEI, kOtherIMEI}) EXPECT_TRUE(shakeHands(server(), deviceClient(imei).get()).done);
  EXPECT_TRUE(shakeHands(server(), clientWith(files_.DeviceCert, files_.DeviceKey, TLS1_3_VERSION).get()).done);
}

TEST_F(RevocationInForce, AListRefusesWhatItNamesAndNothingElse) {
  revoke({kIMEI});
  struct Case {
    const char* name;
    SSLContextPtr client;
    bool taken;
  };
  Case cases[] = {
      {"revoked, TLS 1.3", deviceClient(kIMEI), false},
      {"revoked, TLS 1.2", deviceClient(kIMEI, TLS1_2_VERSION), false},
      {"another device", deviceClient(kOtherIMEI), true},
      {"the shared device certificate", clientWith(files_.DeviceCert, files_.DeviceKey, TLS1_3_VERSION), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Handshake h = shakeHands(server(), c.client.get());
    EXPECT_EQ(h.done, c.taken);
    EXPECT_EQ(h.verifyResult, c.taken ? X509_V_OK : X509_V_ERR_CERT_REVOKED)
        << X509_verify_cert_error_string(h.verifyResult);
  }
}

TEST_F(RevocationInForce, AReplacedListCountsFromTheNextHandshakeOn) {
  revoke({kIMEI});
  EXPECT_TRUE(shakeHands(server(), deviceClient(kOtherIMEI).get()).done);
  revoke({kOtherIMEI});
  EXPECT_FALSE(shakeHands(server(), deviceClient(kOtherIMEI).get()).done);
  EXPECT_FALSE(shakeHands(server(), deviceClient(kIMEI).get()).done) << "the entries before stay";
  revocation_->replace(nullptr);
  EXPECT_TRUE(shakeHands(server(), deviceClient(kIMEI).get()).done);
}

TEST_F(RevocationInForce, ASessionTicketFromBeforeTheRevocationGetsNoResumption) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    revocation_->replace(nullptr);
    const SSLContextPtr client = deviceClient(kIMEI, version);
    const Handshake first = shakeHands(server(), client.get());
    ASSERT_TRUE(first.done);
    ASSERT_TRUE(first.session);
    const Handshake again = shakeHands(server(), client.get(), first.session.get());
    ASSERT_TRUE(again.done);
    EXPECT_TRUE(again.resumed) << "resumption works while the certificate is good";
    revoke({kIMEI});
    const Handshake revoked = shakeHands(server(), client.get(), first.session.get());
    EXPECT_FALSE(revoked.done);
    EXPECT_FALSE(revoked.resumed);
    EXPECT_EQ(revoked.verifyResult, X509_V_ERR_CERT_REVOKED) << X509_verify_cert_error_string(revoked.verifyResult);
  }
}

}  // namespace
}  // namespace rovelog
