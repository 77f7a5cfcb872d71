#include "pki/cert_set.hpp"

#include <cstdio>

#include "pki/cert_files.hpp"
#include "pki/cert_profile.hpp"

namespace rovelog {
namespace {

// Writes one certificate and its key, in that order.
base::Status writePair(const std::string& certPath, const std::vector<unsigned char>& certDer,
                       const std::string& keyPath, const EVP_PKEY* key) {
  if (auto written = writePEM(certPath, "CERTIFICATE", certDer); !written) return written;
  return writeKey(keyPath, key);
}

// Generates a key, lets `build` make its certificate and writes both.
template <class Build>
base::Status issueAndWrite(const std::string& certPath, const std::string& keyPath, Build build) {
  auto key = generateRsaKey();
  if (!key) return base::fail(key.error());
  const BignumPtr serial = mustSerial();
  auto cert = build(key->get(), serial.get());
  if (!cert) return base::fail(cert.error());
  auto der = certDer(cert->get());
  if (!der) return base::fail(der.error());
  return writePair(certPath, *der, keyPath, key->get());
}

}  // namespace

base::Result<certFiles> GenerateCerts(const std::string& dir, const std::vector<std::string>& hosts,
                                      std::int64_t lifetimeYears) {
  return GenerateCerts(dir, hosts, lifetimeYears, std::chrono::system_clock::now());
}

base::Result<certFiles> GenerateCerts(const std::string& dir, const std::vector<std::string>& hosts,
                                      std::int64_t lifetimeYears, std::chrono::system_clock::time_point now) {
  const certFiles files = certPaths(dir);
  if (hosts.empty())
    return base::fail("keine Hosts angegeben: Servername/IP muss ins Server-Zertifikat, sonst lehnt das Gerät TLS ab");
  if (auto made = makeDirectories(dir); !made) return base::fail(made.error());
  const auto validity = certValidity(now, lifetimeYears);
  if (!validity) return base::fail(validity.error());

  auto caKey = generateRsaKey();
  if (!caKey) return base::fail(caKey.error());
  const BignumPtr caSerial = mustSerial();
  auto caCert = buildCACert(caKey->get(), caSerial.get(), *validity);
  if (!caCert) return base::fail(caCert.error());
  auto caDer = certDer(caCert->get());
  if (!caDer) return base::fail(caDer.error());
  // The other two are issued by the CA certificate as encoded, not as built.
  auto issuer = parseCertDer(*caDer);
  if (!issuer) return base::fail(issuer.error());
  if (auto written = writePair(files.CACert, *caDer, files.CAKey, caKey->get()); !written)
    return base::fail(written.error());

  const auto server = issueAndWrite(files.ServerCert, files.ServerKey, [&](EVP_PKEY* key, const BIGNUM* serial) {
    return buildServerCert(key, serial, *validity, issuer->get(), caKey->get(), hosts);
  });
  if (!server) return base::fail(server.error());
  const auto device = issueAndWrite(files.DeviceCert, files.DeviceKey, [&](EVP_PKEY* key, const BIGNUM* serial) {
    return buildDeviceCert(key, serial, *validity, issuer->get(), caKey->get());
  });
  if (!device) return base::fail(device.error());

  return files;
}

std::string certInfoText(const certFiles& files) {
  std::string text = "Zertifikate erzeugt in ";
  text += files.Dir;
  text +=
      ":\n"
      "\n"
      "  ca.crt / ca.key         eigene CA (ca.key sicher verwahren!)\n"
      "  server.crt / server.key für den Broker ('serve')\n"
      "  device.crt / device.key im Teltonika-Configurator auf das Gerät laden\n"
      "\n"
      "Im Configurator (Security/TLS): ca.crt als \"Root CA\", device.crt als\n"
      "Zertifikat, device.key als privaten Schlüssel hochladen.\n";
  return text;
}

void printCertInfo(const certFiles& files) {
  const std::string text = certInfoText(files);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace rovelog
