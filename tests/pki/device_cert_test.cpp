// The trackers' own certificates, judged by the openssl command line.
#include "pki/device_cert.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pki/cert_set.hpp"
#include "pki_test_support.hpp"

namespace rovelog {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::fileText;
using test::runCommand;
using test::ScratchDir;

constexpr const char* kIMEI = "356307042441013";
constexpr const char* kOtherIMEI = "490154203237518";

std::string openssl(const std::string& args) {
  const auto r = runCommand("openssl " + args);
  EXPECT_EQ(r.status, 0) << "openssl " << args << "\n" << r.output;
  return r.output;
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class IssuedDevice : public testing::Test {
 protected:
  void SetUp() override {
    files_ = test::generateQuietly(dir_.path("certs"));
    auto issued = issueDeviceCert(files_, kIMEI, 5, false, std::chrono::system_clock::now());
    ASSERT_TRUE(issued) << issued.error().message;
    issued_ = *issued;
  }

  ScratchDir dir_;
  certFiles files_;
  IssuedDeviceCert issued_;
};

TEST_F(IssuedDevice, CarriesTheIMEIAndTheProfileOfTheSharedCertificate) {
  EXPECT_EQ(issued_.paths.cert, files_.Dir + "/devices/" + kIMEI + ".crt");
  EXPECT_EQ(issued_.paths.key, files_.Dir + "/devices/" + kIMEI + ".key");
  const std::string cert = issued_.paths.cert;
  EXPECT_EQ(openssl("x509 -in " + cert + " -noout -subject"), std::string("subject=O = rovelog, CN = ") + kIMEI + "\n");
  EXPECT_EQ(openssl("x509 -in " + cert + " -noout -issuer"), openssl("x509 -in " + files_.CACert + " -noout -issuer"));
  const std::string extensions =
      openssl("x509 -in " + cert + " -noout -ext keyUsage,extendedKeyUsage,basicConstraints,authorityKeyIdentifier");
  const std::string shared = openssl("x509 -in " + files_.DeviceCert +
                                     " -noout -ext keyUsage,extendedKeyUsage,basicConstraints,authorityKeyIdentifier");
  EXPECT_EQ(extensions, shared) << "the same extensions as device.crt";
  EXPECT_NE(extensions.find("TLS Web Client Authentication"), std::string::npos) << extensions;
  // Chains to the CA for client authentication only.
  EXPECT_EQ(runCommand("openssl verify -CAfile " + files_.CACert + " -purpose sslclient " + cert).status, 0);
  EXPECT_NE(runCommand("openssl verify -CAfile " + files_.CACert + " -purpose sslserver " + cert).status, 0);
}

TEST_F(IssuedDevice, KeyBelongsToTheCertificateAndBothAreOwnerOnly) {
  EXPECT_EQ(openssl("x509 -in " + issued_.paths.cert + " -noout -pubkey"),
            openssl("pkey -in " + issued_.paths.key + " -pubout"));
  EXPECT_EQ(fileText(issued_.paths.key).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(fileMode(issued_.paths.key), 0600u);
  EXPECT_EQ(fileMode(issued_.paths.cert), 0600u);
  EXPECT_EQ(fileMode(deviceCertDir(files_.Dir)), 0700u);
  // Nothing is left under a temporary name.
  EXPECT_EQ(filesIn(deviceCertDir(files_.Dir)), (std::set<std::string>{std::string(kIMEI) + ".crt",
                                                                       std::string(kIMEI) + ".key"}));
}

TEST_F(IssuedDevice, InfoMatchesWhatOpensslReads) {
  EXPECT_EQ(openssl("x509 -in " + issued_.paths.cert + " -noout -serial"), "serial=" + issued_.info.serial + "\n");
  auto read = readDeviceCert(issued_.paths.cert);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->commonName, kIMEI);
  EXPECT_EQ(read->serial, issued_.info.serial);
  EXPECT_EQ(read->notAfter, issued_.info.notAfter);
  // Valid for the lifetime, as the set is: same end as device.crt to the hour.
  const auto shared = readDeviceCert(files_.DeviceCert);
  ASSERT_TRUE(shared);
  EXPECT_LT(std::chrono::abs(read->notAfter - shared->notAfter), std::chrono::hours(1));
}

TEST_F(IssuedDevice, ExistingCertificateStaysUnlessReplaced) {
  const std::string certBefore = fileText(issued_.paths.cert);
  const std::string keyBefore = fileText(issued_.paths.key);
  auto again = issueDeviceCert(files_, kIMEI, 5, false, std::chrono::system_clock::now());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "Zertifikat " + issued_.paths.cert + " gibt es schon (mit -force wird es durch ein neues ersetzt)");
  EXPECT_EQ(fileText(issued_.paths.cert), certBefore);
  EXPECT_EQ(fileText(issued_.paths.key), keyBefore);

  auto replaced = issueDeviceCert(files_, kIMEI, 5, true, std::chrono::system_clock::now());
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_NE(replaced->info.serial, issued_.info.serial);
  EXPECT_NE(fileText(issued_.paths.key), keyBefore);
  EXPECT_EQ(openssl("x509 -in " + issued_.paths.cert + " -noout -pubkey"),
            openssl("pkey -in " + issued_.paths.key + " -pubout"));
}

TEST_F(IssuedDevice, NamesAreTheCertificateFilesOfTheFolder) {
  ASSERT_TRUE(issueDeviceCert(files_, kOtherIMEI, 5, false, std::chrono::system_clock::now()));
  test::writeText(deviceCertDir(files_.Dir) + "/notes.txt", "x");
  test::writeText(deviceCertDir(files_.Dir) + "/.356307042441013.crt.AbCdEf", "x");
  EXPECT_EQ(issuedDeviceNames(files_.Dir), (std::vector<std::string>{kIMEI, kOtherIMEI}));
  EXPECT_TRUE(issuedDeviceNames(dir_.path("nowhere")).empty());
}

TEST(DeviceCert, RefusalsNameTheirCauseAndWriteNothing) {
  struct Case {
    const char* name;
    void (*spoil)(const certFiles& files, const certFiles& other);
    std::string (*message)(const certFiles& files);
  };
  const Case cases[] = {
      {"no ca.key", [](const certFiles& f, const certFiles&) { fs::remove(f.CAKey); },
       [](const certFiles& f) {
         return "CA-Schlüssel " + f.CAKey + " fehlt: ohne ihn lassen sich keine Gerätezertifikate ausstellen oder "
                                          "widerrufen";
       }},
      {"ca.key of another CA", [](const certFiles& f, const certFiles& o) { fs::copy_file(o.CAKey, f.CAKey,
                                                                        fs::copy_options::overwrite_existing); },
       [](const certFiles& f) { return f.CAKey + " gehört nicht zu " + f.CACert; }},
      {"no ca.crt", [](const certFiles& f, const certFiles&) { fs::remove(f.CACert); },
       [](const certFiles& f) { return "open " + f.CACert + ": No such file or directory"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const certFiles files = test::generateQuietly(dir.path("certs"));
    const certFiles other = test::generateQuietly(dir.path("other"));
    c.spoil(files, other);
    auto issued = issueDeviceCert(files, kIMEI, 5, false, std::chrono::system_clock::now());
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().message, c.message(files));
    EXPECT_FALSE(fs::exists(deviceCertPaths(files.Dir, kIMEI).cert));
    EXPECT_FALSE(fs::exists(deviceCertPaths(files.Dir, kIMEI).key));
  }
}

}  // namespace
}  // namespace rovelog
