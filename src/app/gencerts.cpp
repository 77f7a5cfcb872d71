// GenerateCerts and the gencerts command.
#include "app/gencerts.hpp"

#include <cstdio>

#include "app/cert_files.hpp"
#include "app/cert_profile.hpp"
#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/fatal.hpp"

namespace rovelog {
namespace {

constexpr const char* kDefaultConfigPath = "config.json";

// Writes one certificate and its key, in that order.
base::Status writePair(const std::string& certPath, const std::vector<unsigned char>& certDer,
                       const std::string& keyPath, const EVP_PKEY* key) {
  if (auto written = writePEM(certPath, "CERTIFICATE", certDer); !written) return written;
  return writeKey(keyPath, key);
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

  auto serverKey = generateRsaKey();
  if (!serverKey) return base::fail(serverKey.error());
  const BignumPtr serverSerial = mustSerial();
  auto serverCert =
      buildServerCert(serverKey->get(), serverSerial.get(), *validity, issuer->get(), caKey->get(), hosts);
  if (!serverCert) return base::fail(serverCert.error());
  auto serverDer = certDer(serverCert->get());
  if (!serverDer) return base::fail(serverDer.error());
  if (auto written = writePair(files.ServerCert, *serverDer, files.ServerKey, serverKey->get()); !written)
    return base::fail(written.error());

  auto deviceKey = generateRsaKey();
  if (!deviceKey) return base::fail(deviceKey.error());
  const BignumPtr deviceSerial = mustSerial();
  auto deviceCert = buildDeviceCert(deviceKey->get(), deviceSerial.get(), *validity, issuer->get(), caKey->get());
  if (!deviceCert) return base::fail(deviceCert.error());
  auto deviceDer = certDer(deviceCert->get());
  if (!deviceDer) return base::fail(deviceDer.error());
  if (auto written = writePair(files.DeviceCert, *deviceDer, files.DeviceKey, deviceKey->get()); !written)
    return base::fail(written.error());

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

void runGencerts(const Args& args) {
  const std::string path = args.empty() ? kDefaultConfigPath : args.front();
  auto cfg = LoadConfig(path);
  if (!cfg) fatal(cfg.error());
  auto files = GenerateCerts(cfg->Certs.Dir, cfg->Hosts(), cfg->Certs.LifetimeYears);
  if (!files) fatal(files.error());
  printCertInfo(*files);
}

}  // namespace rovelog
