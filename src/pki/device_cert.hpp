#pragma once

// A certificate of its own for each tracker: <certs.dir>/devices/<IMEI>.crt
// and .key, issued by the own CA with the IMEI as the subject's common name
// and otherwise the profile of the shared device certificate.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pki/cert_set.hpp"

namespace rovelog {

struct DeviceCertPaths {
  std::string cert;
  std::string key;
};

// The folder of the device certificates in the certificate directory `dir`.
std::string deviceCertDir(const std::string& dir);
// The files of the device `name` (its IMEI); touches no file.
DeviceCertPaths deviceCertPaths(const std::string& dir, std::string_view name);

// What a device certificate file holds.
struct DeviceCertInfo {
  std::string commonName;
  std::string serial;  // as serialHex
  std::chrono::sys_seconds notAfter;
};

// Reads the certificate at `path`.
base::Result<DeviceCertInfo> readDeviceCert(const std::string& path);

// Issues the certificate of the device `name` from ca.crt and ca.key of
// `files`, valid from `now` minus an hour for `lifetimeYears` (as
// certValidity), and writes key and certificate, each under a temporary name
// renamed into place (mode 0600). An existing certificate is kept, and is an
// error, unless `replace`.
struct IssuedDeviceCert {
  DeviceCertPaths paths;
  DeviceCertInfo info;
};
base::Result<IssuedDeviceCert> issueDeviceCert(const certFiles& files, std::string_view name,
                                               std::int64_t lifetimeYears, bool replace,
                                               std::chrono::system_clock::time_point now);

// The names of the certificate files in deviceCertDir(dir) ("<name>.crt"),
// ascending; none when the folder does not exist.
std::vector<std::string> issuedDeviceNames(const std::string& dir);

}  // namespace rovelog
