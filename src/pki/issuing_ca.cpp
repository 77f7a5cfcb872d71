/*
 * Reads PEM certificates and pairs the CA's certificate with its private key. loadIssuingCA gets
 * the certificate through readCertFile, which takes the first result of certsFromPEM, then reads
 * the key itself and hands both over only once they are shown to match.
 */
#include "pki/issuing_ca.hpp"

#include <cerrno>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/file_io.hpp"

namespace rovelog {

std::vector<X509Ptr> certsFromPEM(std::string_view pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Stops at the end of the input or at the first malformed block; the certificates read before
    // it are kept.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509) {
      const unsigned char* p = data;
      // d2i_X509 moves p, so data still points at the buffer to free. A block that does not decode
      // is left out.
      if (X509Ptr cert(d2i_X509(nullptr, &p, len)); cert) certs.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input leaves an error behind
  return certs;
}

base::Result<X509Ptr> readCertFile(const std::string& path) {
  auto pem = base::readFile(path, kMaxCertFileBytes);
  if (!pem) return base::fail(std::move(pem.error()));
  auto certs = certsFromPEM(*pem);
  if (certs.empty()) return base::fail(path + ": kein PEM-Zertifikat");
  return std::move(certs.front());
}

base::Result<IssuingCA> loadIssuingCA(const certFiles& files) {
  auto cert = readCertFile(files.CACert);
  if (!cert) return base::fail(std::move(cert.error()));
  auto keyPEM = base::readFile(files.CAKey, kMaxCertFileBytes);
  if (!keyPEM) {
    if (keyPEM.error().is("errno", ENOENT))
      return base::fail("CA-Schlüssel " + files.CAKey +
                        " fehlt: ohne ihn lassen sich keine Gerätezertifikate ausstellen oder widerrufen");
    return base::fail(std::move(keyPEM.error()));
  }
  BioPtr bio(BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Wipes the key text as soon as it is parsed, ahead of the checks, so that the error returns
  // below leave none of it in this buffer either.
  OPENSSL_cleanse(keyPEM->data(), keyPEM->size());
  if (!key) return base::fail(opensslError(files.CAKey));
  if (X509_check_private_key(cert->get(), key.get()) != 1) {
    ERR_clear_error();
    return base::fail(files.CAKey + " gehört nicht zu " + files.CACert);
  }
  return IssuingCA{std::move(*cert), std::move(key)};
}

}  // namespace rovelog
