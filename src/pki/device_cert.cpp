// Issuing and reading the trackers' own certificates.
#include "pki/device_cert.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <openssl/err.h>

#include "base/file_io.hpp"
#include "pki/cert_files.hpp"
#include "pki/cert_profile.hpp"
#include "pki/issuing_ca.hpp"

namespace rovelog {
namespace {

constexpr unsigned kDeviceFileMode = 0600;  // as the files of the set
constexpr std::string_view kCertSuffix = ".crt";

// The first CN of the subject as UTF-8, whatever string type the certificate uses. A subject
// without a CN and a value that cannot be converted both give an empty string.
std::string commonNameOf(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  // The search begins after the given index, so -1 includes the first entry.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) return {};
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

base::Result<std::chrono::sys_seconds> timeOf(const ASN1_TIME* time) {
  std::tm parts{};
  // The null check has to come first: ASN1_TIME_to_tm takes a null time to mean the current time.
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return base::fail(opensslError("Zeitangabe im Zertifikat"));
  // timegm reads the fields as UTC, which certificate times are in; mktime would shift them by the
  // local time zone.
  return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&parts)));
}

DeviceCertInfo infoOf(const X509* cert, std::chrono::sys_seconds notAfter) {
  return DeviceCertInfo{commonNameOf(cert), serialHex(X509_get0_serialNumber(cert)), notAfter};
}

// Both files are written under temporary names first; the key goes into
// place before the certificate, whose presence counts as "issued".
base::Status writeDeviceFiles(const DeviceCertPaths& paths, const std::string& certPEM, std::string& keyPEM) {
  auto key = base::ReplacingFile::create(paths.key, kDeviceFileMode);
  if (!key) return base::fail(std::move(key.error()));
  const base::Status keyWritten = key->write(keyPEM);
  // Wiped before the result is looked at, so a failed write leaves no key text in the string
  // either. The caller's string is the one overwritten, hence the non-const reference.
  OPENSSL_cleanse(keyPEM.data(), keyPEM.size());
  if (!keyWritten) return keyWritten;
  auto cert = base::ReplacingFile::create(paths.cert, kDeviceFileMode);
  if (!cert) return base::fail(std::move(cert.error()));
  if (auto written = cert->write(certPEM); !written) return written;
  // If this commit fails, or the program stops before the next one, a first issue leaves no
  // certificate in place, and issueDeviceCert can be repeated without `replace`.
  if (auto committed = key->commit(); !committed) return committed;
  return cert->commit();
}

}  // namespace

std::string deviceCertDir(const std::string& dir) { return joinPath(dir, "devices"); }

DeviceCertPaths deviceCertPaths(const std::string& dir, std::string_view name) {
  const std::string folder = deviceCertDir(dir);
  return DeviceCertPaths{joinPath(folder, std::string(name) + ".crt"), joinPath(folder, std::string(name) + ".key")};
}

base::Result<DeviceCertInfo> readDeviceCert(const std::string& path) {
  auto cert = readCertFile(path);
  if (!cert) return base::fail(std::move(cert.error()));
  auto notAfter = timeOf(X509_get0_notAfter(cert->get()));
  if (!notAfter) return base::fail(std::move(notAfter.error()));
  return infoOf(cert->get(), *notAfter);
}

base::Result<IssuedDeviceCert> issueDeviceCert(const certFiles& files, std::string_view name,
                                               std::int64_t lifetimeYears, bool replace,
                                               std::chrono::system_clock::time_point now) {
  const DeviceCertPaths paths = deviceCertPaths(files.Dir, name);
  struct stat st{};
  // The certificate alone decides; a key file without one does not block issuing.
  if (!replace && ::stat(paths.cert.c_str(), &st) == 0)
    return base::fail("Zertifikat " + paths.cert + " gibt es schon (mit -force wird es durch ein neues ersetzt)");
  // Whatever can fail without leaving a trace comes first: the CA is loaded and the validity
  // computed before the directory is created and a key generated.
  auto ca = loadIssuingCA(files);
  if (!ca) return base::fail(std::move(ca.error()));
  const auto validity = certValidity(now, lifetimeYears);
  if (!validity) return base::fail(validity.error());
  if (auto made = makeDirectories(deviceCertDir(files.Dir)); !made) return base::fail(made.error());

  auto key = generateRsaKey();
  if (!key) return base::fail(std::move(key.error()));
  // mustSerial ends the program on failure instead of returning, which is harmless here because
  // neither of the two files has been begun.
  const BignumPtr serial = mustSerial();
  auto cert = buildOwnDeviceCert(key->get(), serial.get(), *validity, ca->cert.get(), ca->key.get(), std::string(name));
  if (!cert) return base::fail(std::move(cert.error()));
  auto certDerBytes = certDer(cert->get());
  if (!certDerBytes) return base::fail(std::move(certDerBytes.error()));
  auto keyDer = pkcs1PrivateKeyDer(key->get());
  if (!keyDer) return base::fail(std::move(keyDer.error()));
  // Not const, because writeDeviceFiles wipes it after writing the key.
  std::string keyPEM = pemText("RSA PRIVATE KEY", *keyDer);
  OPENSSL_cleanse(keyDer->data(), keyDer->size());
  if (auto written = writeDeviceFiles(paths, pemText("CERTIFICATE", *certDerBytes), keyPEM); !written)
    return base::fail(std::move(written.error()));
  return IssuedDeviceCert{paths, infoOf(cert->get(), validity->notAfter)};
}

// Lists what has been issued by the certificate files present: "a.crt", "a.key" and ".b.crt" give
// just "a". A directory that is missing or cannot be opened gives an empty list, and an error on
// the way ends the loop with the names found so far.
std::vector<std::string> issuedDeviceNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(deviceCertDir(dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The size check keeps a file called just ".crt" from yielding an empty name.
    if (file.size() > kCertSuffix.size() && file.ends_with(kCertSuffix) && !file.starts_with("."))
      names.push_back(file.substr(0, file.size() - kCertSuffix.size()));
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace rovelog
