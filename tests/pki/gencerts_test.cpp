// The certificate set, judged by the openssl command-line tool.
#include "pki/cert_set.hpp"
#include "pki/pki_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace rovelog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using CmdResult = test::CommandResult;

// Returns the status unchecked, unlike openssl() below, so tests that expect a command to fail
// call this one.
CmdResult run(const std::string& command) { return test::runCommand(command); }

// Single quotes make the shell take every character literally except the single quote itself, so
// each of those closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
// An empty text becomes '' and still counts as one argument.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

// Runs openssl with `args` (already quoted where needed) and returns its output.
std::string openssl(const std::string& args) {
  const CmdResult r = run("openssl " + args);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the caller still gets the output and carries on with it.
  EXPECT_EQ(r.status, 0) << "openssl " << args << "\n" << r.output;
  return r.output;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so a caller
// that must tell them apart has to check separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits. If
// stat fails, the zeroed struct makes the result 0 after the failure is recorded.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "gencerts_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
    // the real name only after the call. Failure ends the whole test program.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // A copy would remove the same directory a second time, possibly while the other object is still
  // in use.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The overload taking an error_code does not throw for file system errors, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Without an argument this is the directory itself. The sub path is only joined as text and
  // nothing is created.
  std::string path(const std::string& sub = "") const { return sub.empty() ? path_ : path_ + "/" + sub; }

 private:
  std::string path_;
};

// The file-creation mask fixed for a test, so permission bits are predictable.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it also affects files made by other code until the destructor restores it.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// GenerateCerts with its standard output captured.
struct Generation {
  base::Result<certFiles> result;
  std::string printed;
};

Generation generateSet(const std::string& dir, const std::vector<std::string>& hosts, std::int64_t years) {
  testing::internal::CaptureStdout();
  // The call runs while the initializer is evaluated, between the start and end of the capture.
  // The printed text can only be filled in afterwards, so it starts empty.
  Generation gen{GenerateCerts(dir, hosts, years), ""};
  gen.printed = testing::internal::GetCapturedStdout();
  return gen;
}

// Same as generateSet, but with the clock passed in, so that exact validity dates can be expected.
Generation generateSetAt(const std::string& dir, const std::vector<std::string>& hosts, std::int64_t years,
                      system_clock::time_point now) {
  testing::internal::CaptureStdout();
  Generation gen{GenerateCerts(dir, hosts, years, now), ""};
  gen.printed = testing::internal::GetCapturedStdout();
  return gen;
}

// The time as openssl's "-dateopt iso_8601" writes it.
std::string isoUtc(sys_seconds t) {
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
  return buf;
}

sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// "notBefore=<iso>\nnotAfter=<iso>\n" of a certificate file.
std::string validityOf(const std::string& certPath) {
  return openssl("x509 -noout -startdate -enddate -dateopt iso_8601 -in " + shellQuote(certPath));
}

std::string sanOf(const std::string& certPath) {
  return openssl("x509 -noout -ext subjectAltName -in " + shellQuote(certPath));
}

// The leftmost 160 bits of SHA-256 over the RSAPublicKey in a certificate, as
// openssl prints key identifiers.
std::string expectedKeyID(const std::string& certPath) {
  // The first openssl call extracts the public key, the second strips it to the bare RSAPublicKey
  // in DER, and the third hashes those bytes. head keeps 20 bytes, which is 160 bits. In od, -An
  // drops the offsets and -v stops repeated lines being shortened to a star.
  const CmdResult r = run("openssl x509 -pubkey -noout -in " + shellQuote(certPath) +
                          " | openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null"
                          " | openssl dgst -sha256 -binary | head -c 20 | od -An -v -tx1");
  EXPECT_EQ(r.status, 0) << r.output;
  std::istringstream bytes(r.output);
  std::string hex;
  std::string id;
  // od spreads the 20 bytes over two lines, and reading word by word skips both the spaces and the
  // line breaks.
  while (bytes >> hex) {
    if (!id.empty()) id.push_back(':');
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    id += hex;
  }
  // Twenty pairs of hex digits and nineteen colons make 59 characters.
  EXPECT_EQ(id.size(), 20u * 3 - 1) << r.output;
  return id;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++count;
  return count;
}

// The array fixes the order in which the six files are expected to be written. A smaller count
// describes a run that stopped early: 2 gives only the CA certificate and its key. The count must
// not exceed 6.
std::string printedLines(const certFiles& f, std::size_t count) {
  const std::vector<std::string> order{f.CACert, f.CAKey, f.ServerCert, f.ServerKey, f.DeviceCert, f.DeviceKey};
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "geschrieben: " + order[i] + "\n";
  return lines;
}

// Dir keeps the text as given, while the file paths are cleaned: repeated slashes and "." parts
// vanish, and an empty directory gives the bare file name. A ".." part stays, because "a/../b"
// need not be "b" when a is a symbolic link.
TEST(CertPaths, JoinsDirectoryAndFileNamesCleanly) {
  const struct {
    std::string dir;
    std::string caCert;
  } cases[] = {
      {"certs", "certs/ca.crt"},       {"certs/", "certs/ca.crt"},     {"./certs", "certs/ca.crt"},
      {"a//b", "a/b/ca.crt"},          {"a/./b/.", "a/b/ca.crt"},      {"/etc/rovelog", "/etc/rovelog/ca.crt"},
      {"//srv///x", "/srv/x/ca.crt"},  {"/", "/ca.crt"},               {".", "ca.crt"},
      {"a/../b", "a/../b/ca.crt"},     {"", "ca.crt"},
  };
  for (const auto& c : cases) {
    const certFiles files = certPaths(c.dir);
    EXPECT_EQ(files.Dir, c.dir);
    EXPECT_EQ(files.CACert, c.caCert) << "dir " << c.dir;
  }
  const certFiles files = certPaths("certs");
  EXPECT_EQ(files.CAKey, "certs/ca.key");
  EXPECT_EQ(files.ServerCert, "certs/server.crt");
  EXPECT_EQ(files.ServerKey, "certs/server.key");
  EXPECT_EQ(files.DeviceCert, "certs/device.crt");
  EXPECT_EQ(files.DeviceKey, "certs/device.key");
}

// Zero and negative years both mean five. The hour comes off before the years are added, as the 1
// March case shows: 2028-03-01 00:30 becomes 29 February 23:30, and one year later is 2029-03-01
// 23:30. Adding the year first would end on 2029-02-28 23:30 instead.
TEST(CertValidity, BackdatesOneHourAndAddsCalendarYears) {
  const struct {
    sys_seconds now;
    std::int64_t years;
    std::string notBefore;
    std::string notAfter;
  } cases[] = {
      {utc(2026, 6, 15, 12, 0, 0), 1, "2026-06-15 11:00:00Z", "2027-06-15 11:00:00Z"},
      {utc(2026, 6, 15, 12, 0, 0), 0, "2026-06-15 11:00:00Z", "2031-06-15 11:00:00Z"},
      {utc(2026, 6, 15, 12, 0, 0), -7, "2026-06-15 11:00:00Z", "2031-06-15 11:00:00Z"},
      // The hour back crosses midnight and the turn of the year.
      {utc(2027, 1, 1, 0, 30, 0), 2, "2026-12-31 23:30:00Z", "2028-12-31 23:30:00Z"},
      // 29 February: rolls over to 1 March unless the target year is a leap year.
      {utc(2028, 2, 29, 1, 30, 0), 1, "2028-02-29 00:30:00Z", "2029-03-01 00:30:00Z"},
      {utc(2028, 2, 29, 1, 30, 0), 4, "2028-02-29 00:30:00Z", "2032-02-29 00:30:00Z"},
      {utc(2028, 2, 29, 1, 30, 0), 0, "2028-02-29 00:30:00Z", "2033-03-01 00:30:00Z"},
      {utc(2028, 2, 29, 0, 30, 0), 1, "2028-02-28 23:30:00Z", "2029-02-28 23:30:00Z"},
      {utc(2028, 3, 1, 0, 30, 0), 1, "2028-02-29 23:30:00Z", "2029-03-01 23:30:00Z"},
      {utc(2026, 6, 15, 12, 0, 0), 9999 - 2026, "2026-06-15 11:00:00Z", "9999-06-15 11:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto v = certValidity(c.now, c.years);
    // Must stop the test here, since the lines below dereference the result.
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(isoUtc(v->notBefore), c.notBefore) << isoUtc(c.now) << " +" << c.years;
    EXPECT_EQ(isoUtc(v->notAfter), c.notAfter) << isoUtc(c.now) << " +" << c.years;
  }
}

// The fraction is cut off and not rounded: 12:00:00.999 still gives 11:00:00, although the next
// second is only a millisecond away.
TEST(CertValidity, DropsFractionsOfASecond) {
  const auto v = certValidity(utc(2026, 6, 15, 12, 0, 0) + milliseconds{999}, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(isoUtc(v->notBefore), "2026-06-15 11:00:00Z");
}

TEST(CertValidity, RefusesYearsBeyond9999) {
  // The first value is 7974, which reaches year 10000 and is one more than the largest accepted
  // above. The low 32 bits of 1 << 40 are all zero, so a narrowing cast would turn it into 0 and
  // so into the five-year default. Adding INT64_MAX to a year would overflow.
  for (const std::int64_t years : {std::int64_t{9999 - 2026 + 1}, std::int64_t{1} << 40, INT64_MAX}) {
    const auto v = certValidity(utc(2026, 6, 15, 12, 0, 0), years);
    EXPECT_FALSE(v) << years;
  }
}

TEST(MustSerial, DrawsDistinctNumbersOverAll128Bits) {
  constexpr int kDraws = 256;
  std::set<std::string> seen;
  int longest = 0;
  // Starts above any length a serial can have, so the first draw always replaces it.
  int shortest = 1 << 30;
  for (int i = 0; i < kDraws; ++i) {
    const BignumPtr serial = mustSerial();
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    const int bits = BN_num_bits(serial.get());
    longest = std::max(longest, bits);
    shortest = std::min(shortest, bits);
    // BN_bn2hex allocates the string, which has to be released with OPENSSL_free. The null check
    // comes before the insert because a std::string must not be built from a null pointer.
    char* hex = BN_bn2hex(serial.get());
    ASSERT_NE(hex, nullptr);
    seen.insert(hex);
    OPENSSL_free(hex);
  }
  // A set drops duplicates, so a full count means that no number was drawn twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
  // Uniform over [0, 2^128): a 128-bit top is all but certain in 256 draws, and
  // so is at least one draw whose top bit is clear.
  EXPECT_EQ(longest, 128);
  // A generator that forced the top bit on would leave shortest at 128, and one that masked it off
  // would never get longest past 127. For a uniform one, the chance that all 256 draws have the
  // top bit set is 2^-256.
  EXPECT_LT(shortest, 128);
}

TEST(WritePEM, WritesOneBlockInLinesOf64LikeOpenssl) {
  ScopedUmask mask(022);
  TempDir tmp;
  // 48 bytes encode to exactly 64 characters, so 47, 48 and 49 sit around the first line break,
  // and 96 fills two lines with nothing left over. Sizes such as 1, 47 and 100 also need padding.
  for (const std::size_t size : {std::size_t{1}, std::size_t{47}, std::size_t{48}, std::size_t{49},
                                 std::size_t{96}, std::size_t{100}, std::size_t{1000}}) {
    std::vector<unsigned char> content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::string raw = tmp.path("raw");
    writeFile(raw, std::string(content.begin(), content.end()));
    const std::string expected =
        "-----BEGIN TEST BLOCK-----\n" + openssl("base64 -e -in " + shellQuote(raw)) + "-----END TEST BLOCK-----\n";

    const std::string path = tmp.path("block.pem");
    // An existing file keeps its permission bits, so each round starts without one to test the
    // mode given on creation. Removing a file that is not there is no error.
    std::filesystem::remove(path);
    testing::internal::CaptureStdout();
    const base::Status written = writePEM(path, "TEST BLOCK", content);
    // The capture ends before the assertion, which would otherwise leave the test with standard
    // output still redirected.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(readFile(path), expected) << size << " bytes";
    EXPECT_EQ(printed, "geschrieben: " + path + "\n");
    EXPECT_EQ(modeOf(path), 0600u);
  }
}

TEST(WritePEM, ExistingFileKeepsItsBitsAndIsTruncated) {
  ScopedUmask mask(022);
  TempDir tmp;
  const std::string path = tmp.path("ca.crt");
  // Much longer than the block written next, so any tail left behind would show in the comparison.
  // The mode 0644 likewise differs from the 0600 of a new file.
  writeFile(path, std::string(5000, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::vector<unsigned char> content{1, 2, 3};
  testing::internal::CaptureStdout();
  ASSERT_TRUE(writePEM(path, "CERTIFICATE", content));
  testing::internal::GetCapturedStdout();
  // The bytes 1, 2, 3 are 24 bits, which split into the base64 values 0, 16, 8 and 3, that is AQID
  // with no padding.
  EXPECT_EQ(readFile(path), "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST(WritePEM, OpenFailureIsReturnedAndNothingPrinted) {
  TempDir tmp;
  // The parent directory does not exist, and writePEM is expected to fail rather than create it.
  // The message joins the path with the system's error text.
  const std::string path = tmp.path("missing/ca.crt");
  const std::vector<unsigned char> content{1};
  testing::internal::CaptureStdout();
  const base::Status written = writePEM(path, "CERTIFICATE", content);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "open " + path + ": No such file or directory");
}

TEST(CertInfo, IsTheNineLineTextWithTheDirectoryAsGiven) {
  const std::string expected =
      "Zertifikate erzeugt in certs:\n"
      "\n"
      "  ca.crt / ca.key         eigene CA (ca.key sicher verwahren!)\n"
      "  server.crt / server.key für den Broker ('serve')\n"
      "  device.crt / device.key im Teltonika-Configurator auf das Gerät laden\n"
      "\n"
      "Im Configurator (Security/TLS): ca.crt als \"Root CA\", device.crt als\n"
      "Zertifikat, device.key als privaten Schlüssel hochladen.\n";
  EXPECT_EQ(certInfoText(certPaths("certs")), expected);
  // The heading shows the directory exactly as given, unlike the cleaned file paths. Its 31
  // characters run up to and including the colon.
  EXPECT_EQ(certInfoText(certPaths("./a//b/")).substr(0, 31), "Zertifikate erzeugt in ./a//b/:");

  testing::internal::CaptureStdout();
  printCertInfo(certPaths("certs"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// One generation with the real clock, shared by the checks that only read it.
class GeneratedSet : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before generating, since the mask affects the modes of new files and directories that a
    // later test checks.
    mask_ = ::umask(022);
    tmp_ = new TempDir();  // lives for the suite; freed in TearDownTestSuite
    // Together with after_ this brackets the clock reading made during generation. Both are cut to
    // whole seconds like the certificate times; a fraction kept here could put before_ later than
    // the time it should precede.
    before_ = floor<seconds>(system_clock::now());
    // Neither p nor p/q exists yet, so both levels have to be created. The zero years ask for the
    // default lifetime.
    gen_ = new Generation(generateSet(tmp_->path("p/q"), {"tracker.example", "127.0.0.1", "::1"}, 0));
    after_ = floor<seconds>(system_clock::now());
  }
  static void TearDownTestSuite() {
    delete gen_;
    delete tmp_;
    ::umask(mask_);
  }
  // Only valid once generation has succeeded. SetUp asserts that, and a fatal failure there makes
  // gtest skip the test body.
  const certFiles& files() const { return *gen_->result; }
  void SetUp() override { ASSERT_TRUE(gen_->result) << gen_->result.error().message; }

  static inline mode_t mask_ = 0;
  static inline TempDir* tmp_ = nullptr;
  static inline Generation* gen_ = nullptr;
  static inline sys_seconds before_{};
  static inline sys_seconds after_{};
};

TEST_F(GeneratedSet, PrintsOneLinePerFileInWritingOrder) {
  EXPECT_EQ(files().Dir, tmp_->path("p/q"));
  EXPECT_EQ(gen_->printed, printedLines(files(), 6));
}

TEST_F(GeneratedSet, EveryFileIsOneHeaderlessPEMBlockOf64CharacterLines) {
  const struct {
    std::string path;
    std::string type;
  } cases[] = {
      {files().CACert, "CERTIFICATE"},     {files().CAKey, "RSA PRIVATE KEY"},
      {files().ServerCert, "CERTIFICATE"}, {files().ServerKey, "RSA PRIVATE KEY"},
      {files().DeviceCert, "CERTIFICATE"}, {files().DeviceKey, "RSA PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    const std::string text = readFile(c.path);
    ASSERT_FALSE(text.empty()) << c.path;
    // Checked on the raw text, because getline gives the same lines with or without a final line
    // break.
    EXPECT_EQ(text.back(), '\n') << c.path;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One BEGIN line, at least one line of content and one END line.
    ASSERT_GE(lines.size(), 3u) << c.path;
    EXPECT_EQ(lines.front(), "-----BEGIN " + c.type + "-----") << c.path;
    EXPECT_EQ(lines.back(), "-----END " + c.type + "-----") << c.path;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      // Only the last content line, the one just before END, may be shorter than 64 characters.
      const bool last = i + 2 == lines.size();
      if (last)
        EXPECT_LE(lines[i].size(), 64u) << c.path;
      else
        EXPECT_EQ(lines[i].size(), 64u) << c.path << " line " << i;
      // Besides stray characters this rules out PEM header lines, which contain a colon.
      EXPECT_EQ(lines[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                std::string::npos)
          << c.path << " line " << i;
    }
  }
}

TEST_F(GeneratedSet, NewFilesAre0600AndNewDirectories0700) {
  for (const std::string* path : {&files().CACert, &files().CAKey, &files().ServerCert, &files().ServerKey,
                                  &files().DeviceCert, &files().DeviceKey})
    EXPECT_EQ(modeOf(*path), 0600u) << *path;
  EXPECT_EQ(modeOf(tmp_->path("p")), 0700u);
  EXPECT_EQ(modeOf(tmp_->path("p/q")), 0700u);
  std::size_t count = 0;
  // Counting the entries shows that nothing else, such as a temporary file, was left beside the
  // six.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp_->path("p/q"))) ++count;
  EXPECT_EQ(count, 6u);
}

// The server certificate must be refused as a client and the device certificate as a server. This
// goes through run() because those two commands have to fail.
TEST_F(GeneratedSet, ChainsVerifyForTheirPurposeOnly) {
  const std::string ca = shellQuote(files().CACert);
  const struct {
    std::string cert;
    std::string purpose;
    bool ok;
  } cases[] = {
      {files().CACert, "", true},
      {files().ServerCert, "-purpose sslserver", true},
      {files().DeviceCert, "-purpose sslclient", true},
      {files().ServerCert, "-purpose sslclient", false},
      {files().DeviceCert, "-purpose sslserver", false},
  };
  for (const auto& c : cases) {
    const CmdResult r = run("openssl verify -x509_strict -CAfile " + ca + " " + c.purpose + " " + shellQuote(c.cert));
    EXPECT_EQ(r.status == 0, c.ok) << c.cert << " " << c.purpose << "\n" << r.output;
  }
}

TEST_F(GeneratedSet, ExtensionsFollowTheProfile) {
  // One identifier serves all three: it is the CA's own subject key identifier and the authority
  // key identifier in the two certificates it signed.
  const std::string keyID = expectedKeyID(files().CACert);
  // Also names extensions that no certificate should carry. openssl prints only those present, so
  // an unwanted one would break the exact comparison.
  const std::string extList =
      "keyUsage,extendedKeyUsage,basicConstraints,subjectKeyIdentifier,authorityKeyIdentifier,subjectAltName,"
      "crlDistributionPoints,nameConstraints,issuerAltName";
  const struct {
    std::string cert;
    std::string ext;
  } cases[] = {
      {files().CACert,
       "X509v3 Key Usage: critical\n    Digital Signature, Certificate Sign\n"
       "X509v3 Basic Constraints: critical\n    CA:TRUE\n"
       "X509v3 Subject Key Identifier: \n    " + keyID + "\n"},
      {files().ServerCert,
       "X509v3 Key Usage: critical\n    Digital Signature, Key Encipherment\n"
       "X509v3 Extended Key Usage: \n    TLS Web Server Authentication\n"
       "X509v3 Authority Key Identifier: \n    " + keyID + "\n"
       "X509v3 Subject Alternative Name: \n    DNS:tracker.example, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"},
      {files().DeviceCert,
       "X509v3 Key Usage: critical\n    Digital Signature, Key Encipherment\n"
       "X509v3 Extended Key Usage: \n    TLS Web Client Authentication\n"
       "X509v3 Authority Key Identifier: \n    " + keyID + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openssl("x509 -noout -ext " + extList + " -in " + shellQuote(c.cert)), c.ext) << c.cert;
    // Nothing beyond the extensions asked for above.
    const std::string text = openssl("x509 -noout -text -in " + shellQuote(c.cert));
    // In the full text each extension heading is indented by twelve spaces, so counting them also
    // finds extensions missing from the list above. The counts should be 3 for the CA, 4 for the
    // server and 3 for the device.
    EXPECT_EQ(countOf(text, "\n            X509v3 "), countOf(c.ext, "X509v3 ")) << text;
  }
}

TEST_F(GeneratedSet, NamesVersionAlgorithmAndKeySize) {
  const struct {
    std::string cert;
    std::string names;
  } cases[] = {
      {files().CACert, "subject=O = rovelog, CN = rovelog CA\nissuer=O = rovelog, CN = rovelog CA\n"},
      {files().ServerCert, "subject=O = rovelog, CN = rovelog server\nissuer=O = rovelog, CN = rovelog CA\n"},
      {files().DeviceCert, "subject=O = rovelog, CN = fmc003\nissuer=O = rovelog, CN = rovelog CA\n"},
  };
  for (const auto& c : cases) {
    // Compares the tool's exact output, including the spaces around the equals signs, so a tool
    // that formats names differently fails here.
    EXPECT_EQ(openssl("x509 -noout -subject -issuer -in " + shellQuote(c.cert)), c.names);
    const std::string text = openssl("x509 -noout -text -in " + shellQuote(c.cert));
    for (const char* needle : {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
                               "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)"})
      EXPECT_NE(text.find(needle), std::string::npos) << c.cert << " lacks " << needle;
  }
}

TEST_F(GeneratedSet, AllThreeShareAValidityOfFiveYearsFromAnHourAgo) {
  const std::string validity = validityOf(files().CACert);
  EXPECT_EQ(validityOf(files().ServerCert), validity);
  EXPECT_EQ(validityOf(files().DeviceCert), validity);

  // Skips the label and takes the 20 characters of the time, without the line break.
  const std::string notBefore = validity.substr(std::string("notBefore=").size(), 20);
  EXPECT_GE(notBefore, isoUtc(before_ - hours{1}));
  EXPECT_LE(notBefore, isoUtc(after_ - hours{1}));
  // Five calendar years later: the same text with the year raised by five
  // (unless the hour back lands on 29 February).
  if (notBefore.substr(5, 5) != "02-29") {
    // Only the four year digits change: 2026-06-15 11:00:00Z becomes 2031-06-15 11:00:00Z.
    const std::string notAfter = std::to_string(std::stoi(notBefore.substr(0, 4)) + 5) + notBefore.substr(4);
    EXPECT_EQ(validity, "notBefore=" + notBefore + "\nnotAfter=" + notAfter + "\n");
  }
}

TEST_F(GeneratedSet, SerialsAreDistinctAndAtMost128Bits) {
  std::set<std::string> serials;
  for (const std::string* cert : {&files().CACert, &files().ServerCert, &files().DeviceCert}) {
    std::string serial = openssl("x509 -noout -serial -in " + shellQuote(*cert));
    ASSERT_EQ(serial.rfind("serial=", 0), 0u) << serial;
    // Cuts the 7 characters of the label and the final line break, 8 in total. The check above
    // makes sure the label is there.
    serial = serial.substr(7, serial.size() - 8);
    // Each hex digit holds 4 bits, so 32 digits are 128 bits.
    EXPECT_LE(serial.size(), 32u) << serial;
    serials.insert(serial);
  }
  EXPECT_EQ(serials.size(), 3u);
}

TEST_F(GeneratedSet, KeysAreSoundPkcs1RsaKeysOfTheirCertificates) {
  const struct {
    std::string cert;
    std::string key;
  } pairs[] = {
      {files().CACert, files().CAKey},
      {files().ServerCert, files().ServerKey},
      {files().DeviceCert, files().DeviceKey},
  };
  std::set<std::string> moduli;
  for (const auto& p : pairs) {
    EXPECT_EQ(openssl("rsa -check -noout -in " + shellQuote(p.key)), "RSA key ok\n") << p.key;
    const std::string text = openssl("rsa -noout -text -in " + shellQuote(p.key));
    EXPECT_NE(text.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos) << p.key;
    EXPECT_NE(text.find("publicExponent: 65537 (0x10001)"), std::string::npos) << p.key;
    const std::string modulus = openssl("rsa -noout -modulus -in " + shellQuote(p.key));
    // Both commands print the modulus in the same form, so the whole output can be compared. With
    // the exponent fixed at 65537, an equal modulus means that the key belongs to the certificate.
    EXPECT_EQ(openssl("x509 -noout -modulus -in " + shellQuote(p.cert)), modulus) << p.cert;
    moduli.insert(modulus);
  }
  // Three different moduli show that no key pair is used twice.
  EXPECT_EQ(moduli.size(), 3u);
}

TEST_F(GeneratedSet, ServerCertExistsNeedsFiveFilesButNotTheCaKey) {
  const std::string dir = files().Dir;
  EXPECT_TRUE(serverCertExists(dir));
  const struct {
    std::string path;
    bool stillExists;
  } cases[] = {
      {files().CAKey, true},       {files().CACert, false},     {files().ServerCert, false},
      {files().ServerKey, false},  {files().DeviceCert, false}, {files().DeviceKey, false},
  };
  // Moves away one file at a time and puts it back, because the other tests share this set. The
  // check between the two renames is an EXPECT, so a failure does not skip the second one.
  for (const auto& c : cases) {
    const std::string aside = c.path + ".aside";
    fs::rename(c.path, aside);
    EXPECT_EQ(serverCertExists(dir), c.stillExists) << c.path << " moved away";
    fs::rename(aside, c.path);
  }
  EXPECT_TRUE(serverCertExists(dir));
  EXPECT_FALSE(serverCertExists(tmp_->path("nowhere")));
}

// The host list is checked before the directory is made, so a refused call leaves no trace on
// disk.
TEST(GenerateCerts, EmptyHostListCreatesNothing) {
  TempDir tmp;
  const Generation gen = generateSet(tmp.path("certs"), {}, 5);
  ASSERT_FALSE(gen.result);
  EXPECT_EQ(gen.result.error().message,
            "keine Hosts angegeben: Servername/IP muss ins Server-Zertifikat, sonst lehnt das Gerät TLS ab");
  EXPECT_EQ(gen.printed, "");
  EXPECT_FALSE(fs::exists(tmp.path("certs")));
}

// Names come first and addresses second, each group in the order given and with duplicates kept.
// Text that is not a plain address counts as a name: a zone as in fe80::1%eth0, brackets as in
// [::1], or a leading zero as in 1.2.3.04.
TEST(GenerateCerts, SubjectAltNamesListDnsNamesFirstThenAddresses) {
  const struct {
    std::vector<std::string> hosts;
    std::string san;
  } cases[] = {
      {{"2001:db8::1"}, "IP Address:2001:DB8:0:0:0:0:0:1"},
      {{"10.0.0.1", "b.example", "::1", "A.Example", "10.0.0.1", "fe80::1%eth0", "[::1]", "1.2.3.04", "b.example"},
       "DNS:b.example, DNS:A.Example, DNS:fe80::1%eth0, DNS:[::1], DNS:1.2.3.04, DNS:b.example, "
       "IP Address:10.0.0.1, IP Address:0:0:0:0:0:0:0:1, IP Address:10.0.0.1"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const Generation gen = generateSet(tmp.path("certs"), c.hosts, 1);
    ASSERT_TRUE(gen.result) << gen.result.error().message;
    EXPECT_EQ(sanOf(gen.result->ServerCert), "X509v3 Subject Alternative Name: \n    " + c.san + "\n");
  }
}

TEST(GenerateCerts, ValidityIsTheSameOnAllThreeAndEncodesUpToYear9999) {
  const struct {
    sys_seconds now;
    std::int64_t years;
    std::string validity;
  } cases[] = {
      {utc(2028, 2, 29, 1, 30, 0), 1, "notBefore=2028-02-29 00:30:00Z\nnotAfter=2029-03-01 00:30:00Z\n"},
      {utc(2026, 6, 15, 12, 0, 0), 9999 - 2026, "notBefore=2026-06-15 11:00:00Z\nnotAfter=9999-06-15 11:00:00Z\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const Generation gen = generateSetAt(tmp.path("certs"), {"tracker.example"}, c.years, c.now);
    ASSERT_TRUE(gen.result) << gen.result.error().message;
    for (const std::string* cert : {&gen.result->CACert, &gen.result->ServerCert, &gen.result->DeviceCert})
      EXPECT_EQ(validityOf(*cert), c.validity) << *cert;
  }
}

// Uses the real clock: from the year 2000 on, 8000 more years always pass 9999. The directory is
// made before the lifetime is refused, so it exists but stays empty.
TEST(GenerateCerts, LifetimePastYear9999WritesNoFile) {
  TempDir tmp;
  const std::string dir = tmp.path("a/b");
  const Generation gen = generateSet(dir, {"tracker.example"}, 8000);
  ASSERT_FALSE(gen.result);
  EXPECT_EQ(gen.printed, "");
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

// Names in this extension are stored as ASCII strings, so one bad host fails the whole server
// certificate even though the other is fine. The CA pair has been written by then and stays on
// disk, hence the count of 2.
TEST(GenerateCerts, NonAsciiHostFailsTheServerCertificateAfterTheCaFiles) {
  TempDir tmp;
  const Generation gen = generateSet(tmp.path("certs"), {"ok.example", "bücher.example"}, 1);
  ASSERT_FALSE(gen.result);
  const certFiles files = certPaths(tmp.path("certs"));
  EXPECT_EQ(gen.printed, printedLines(files, 2));
  EXPECT_TRUE(fs::exists(files.CACert));
  EXPECT_TRUE(fs::exists(files.CAKey));
  EXPECT_FALSE(fs::exists(files.ServerCert));
  EXPECT_FALSE(fs::exists(files.DeviceCert));
}

TEST(GenerateCerts, DirectoryThatIsAFileIsAnError) {
  TempDir tmp;
  writeFile(tmp.path("plain"), "x");
  const Generation gen = generateSet(tmp.path("plain/certs"), {"tracker.example"}, 1);
  ASSERT_FALSE(gen.result);
  // The error names the path component that is in the way, not the full directory asked for.
  EXPECT_EQ(gen.result.error().message, "mkdir " + tmp.path("plain") + ": Not a directory");
  EXPECT_EQ(gen.printed, "");
}

TEST(GenerateCerts, RegenerationReplacesEverythingAndKeepsExistingBits) {
  ScopedUmask mask(022);
  TempDir tmp;
  const std::string dir = tmp.path("certs");
  const Generation first = generateSet(dir, {"tracker.example"}, 1);
  ASSERT_TRUE(first.result) << first.result.error().message;
  // Refers into first, which has to stay alive. The second run writes to the same directory, so
  // these paths hold for it too.
  const certFiles& f = *first.result;
  std::vector<std::string> before;
  for (const std::string* path : {&f.CACert, &f.CAKey, &f.ServerCert, &f.ServerKey, &f.DeviceCert, &f.DeviceKey})
    before.push_back(readFile(*path));
  // Saved outside the set before the second run overwrites it, to be checked against the new CA at
  // the end.
  fs::copy_file(f.DeviceCert, tmp.path("old-device.crt"));
  ASSERT_EQ(::chmod(f.CACert.c_str(), 0644), 0);
  // Differs from the 0700 of a new directory, so a mode reset by the second run would be noticed.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);

  const Generation second = generateSet(dir, {"tracker.example"}, 1);
  ASSERT_TRUE(second.result) << second.result.error().message;
  EXPECT_EQ(second.printed, printedLines(f, 6));
  std::size_t i = 0;
  // Must visit the files in the same order as the loop that filled before, as i pairs them by
  // position.
  for (const std::string* path : {&f.CACert, &f.CAKey, &f.ServerCert, &f.ServerKey, &f.DeviceCert, &f.DeviceKey})
    EXPECT_NE(readFile(*path), before[i++]) << *path;
  EXPECT_EQ(modeOf(f.CACert), 0644u);
  EXPECT_EQ(modeOf(f.CAKey), 0600u);
  EXPECT_EQ(modeOf(dir), 0750u);

  // The new CA has the same name as the old one but another key, so the old device certificate no
  // longer verifies. The fresh one below does, which shows that the refusal comes from the stale
  // certificate and not from the command.
  const CmdResult stale =
      run("openssl verify -CAfile " + shellQuote(f.CACert) + " " + shellQuote(tmp.path("old-device.crt")));
  EXPECT_NE(stale.status, 0) << stale.output;
  const CmdResult fresh = run("openssl verify -CAfile " + shellQuote(f.CACert) + " " + shellQuote(f.DeviceCert));
  EXPECT_EQ(fresh.status, 0) << fresh.output;
}

}  // namespace
}  // namespace rovelog
