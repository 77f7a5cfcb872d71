// The revocation list: written as a v2 CRL of the CA that openssl reads and
// verifies, each new list keeping the entries before it under a higher
// number, and read back only when it comes from the CA.
#include "pki/revocation_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "pki/device_cert.hpp"
#include "pki/issuing_ca.hpp"
#include "pki_test_support.hpp"

namespace rovelog {
namespace {

using namespace std::chrono;
using test::fileText;
using test::runCommand;
using test::ScratchDir;

// A non-zero exit is recorded as a failure but the output is still returned, so the caller's
// checks run on and show what openssl said. Standard error is mixed in, since runCommand joins the
// two streams.
std::string openssl(const std::string& args) {
  const auto r = runCommand("openssl " + args);
  EXPECT_EQ(r.status, 0) << "openssl " << args << "\n" << r.output;
  return r.output;
}

std::vector<X509Ptr> casOf(const certFiles& files) { return certsFromPEM(fileText(files.CACert)); }

sys_seconds nowSeconds() { return floor<seconds>(system_clock::now()); }

// A time as `openssl crl -text` prints it: "Jan  2 07:51:43 2027 GMT".
std::string opensslTime(sys_seconds t) {
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  // %e pads a one-digit day with a blank, as openssl does: the 2nd gives "Jan  2", where %d would
  // give "Jan 02" and the text search would miss it.
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
  return buf;
}

// Each test gets a scratch directory, a freshly generated certificate set and the CA loaded from
// it, so no list or number carries over from one test to the next.
class SignedLists : public testing::Test {
 protected:
  void SetUp() override {
    files_ = test::generateQuietly(dir_.path("certs"));
    auto ca = loadIssuingCA(files_);
    ASSERT_TRUE(ca) << ca.error().message;
    ca_ = std::move(*ca);
  }

  // Writes the list that adds `serial` to `previous` and reads it back as serve does.
  std::shared_ptr<const RevocationList> revoke(const RevocationList* previous, const std::string& serial,
                                               sys_seconds at) {
    auto pem = buildRevocationList(ca_, previous, serial, at);
    EXPECT_TRUE(pem) << pem.error().message;
    // If building failed, an empty file is written. The empty text is refused by the parser, so
    // the helper then ends in nullptr instead of returning an earlier list left in the file.
    test::writeText(path(), pem ? *pem : "");
    auto read = readRevocationList(path(), casOf(files_));
    // The result has two layers: an error when the file can't be taken, and an empty value when
    // there is no file. After a successful write both count as failures here.
    EXPECT_TRUE(read && *read) << (read ? "no file" : read.error().message);
    return read && *read ? **read : nullptr;
  }
  std::string path() const { return revocationListPath(files_.Dir); }

  // Declared first, so it is destroyed last: the paths in files_ point into this directory.
  ScratchDir dir_;
  certFiles files_;
  IssuingCA ca_;
};

TEST_F(SignedLists, FirstListIsAVersion2CRLOfTheCAThatOpensslVerifies) {
  const auto list = revoke(nullptr, "0DB63EC3468B05F77940470B32BC7560", nowSeconds());
  ASSERT_TRUE(list);
  EXPECT_EQ(path(), files_.Dir + "/crl.pem");
  EXPECT_EQ(fileText(path()).rfind("-----BEGIN X509 CRL-----\n", 0), 0u);
  // The whole output is compared, standard error included, so a warning beside the verdict fails
  // the test too.
  EXPECT_EQ(runCommand("openssl crl -in " + path() + " -CAfile " + files_.CACert + " -noout").output, "verify OK\n");
  const std::string text = openssl("crl -in " + path() + " -noout -text");
  EXPECT_NE(text.find("Version 2 (0x1)"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: O = rovelog, CN = rovelog CA"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 CRL Number: \n                1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number: 0DB63EC3468B05F77940470B32BC7560"), std::string::npos) << text;
  // In force as long as the CA is.
  const std::string caEnd = openssl("x509 -in " + files_.CACert + " -noout -enddate");
  // Cuts the labels off: "nextUpdate=" has 11 characters and "notAfter=" has 9, which leaves two
  // dates in the same format to compare.
  EXPECT_EQ(openssl("crl -in " + path() + " -noout -nextupdate").substr(11), caEnd.substr(9)) << caEnd;
  EXPECT_EQ(list->number(), 1);
  EXPECT_TRUE(list->revoked("0DB63EC3468B05F77940470B32BC7560"));
  // Differs from the revoked serial in the last digit alone, so a comparison of a shortened serial
  // would show here.
  EXPECT_FALSE(list->revoked("0DB63EC3468B05F77940470B32BC7561"));
}

TEST_F(SignedLists, EachListKeepsTheEntriesBeforeUnderTheNextNumber) {
  const std::vector<std::string> serials = {"01", "7FFF", "ABCDEF0123456789ABCDEF0123456789"};
  std::shared_ptr<const RevocationList> list;
  // Two days back, so that the three entries, a day apart, are dated 48 hours ago, 24 hours ago
  // and now. None lies in the future, and an entry given a new date in a later list would be
  // noticed.
  const sys_seconds first = nowSeconds() - hours(48);
  for (std::size_t i = 0; i < serials.size(); ++i) {
    // The old list stays alive during the call, as `list` is assigned after revoke returns. In the
    // first round the pointer is null, which starts the numbering at 1.
    list = revoke(list.get(), serials[i], first + hours(24 * static_cast<int>(i)));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->number(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(list->serials().size(), i + 1);
  }
  for (const auto& serial : serials) EXPECT_TRUE(list->revoked(serial)) << serial;
  // An entry keeps the date it was revoked at.
  const std::string text = openssl("crl -in " + path() + " -noout -text");
  for (std::size_t i = 0; i < serials.size(); ++i) {
    // Serial and date are searched as one piece of text, so a date attached to the wrong entry
    // fails although both appear somewhere in the output.
    const std::string entry = "Serial Number: " + serials[i] + "\n        Revocation Date: " +
                              opensslTime(first + hours(24 * static_cast<int>(i))) + "\n";
    EXPECT_NE(text.find(entry), std::string::npos) << entry << text;
  }
}

TEST_F(SignedLists, OnlyAListOfTheCAIsRead) {
  ScratchDir otherDir;
  const certFiles other = test::generateQuietly(otherDir.path("certs"));
  auto otherCA = loadIssuingCA(other);
  ASSERT_TRUE(otherCA);
  auto foreign = buildRevocationList(*otherCA, nullptr, "01", nowSeconds());
  ASSERT_TRUE(foreign);
  auto own = buildRevocationList(ca_, nullptr, "01", nowSeconds());
  ASSERT_TRUE(own);
  std::string tampered = *own;
  // Picks a character that surely differs from the one there: an 'A' becomes 'B', anything else
  // 'A'. Which part of the encoded list it hits isn't fixed, so the case below expects a refusal
  // but no particular message.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string pem;
    std::string message;
  };
  const Case cases[] = {
      // Both CAs are named alike: the key tells them apart.
      {"signed by another CA", *foreign, "die Signatur der Sperrliste passt nicht zum Schlüssel der CA"},
      {"a byte changed", tampered, ""},
      {"a certificate, not a list", fileText(files_.CACert), ""},
      {"no PEM at all", "kein PEM\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = RevocationList::parse(c.pem, casOf(files_));
    ASSERT_FALSE(parsed);
    // An empty message means that the refusal alone is checked, not its wording.
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.error().message, c.message);
    }
  }
  // The list is the CA's own, but no CA is given to check it against: that is refused as a foreign
  // issuer, not accepted for want of a check.
  auto unnamed = RevocationList::parse(*own, {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "die Sperrliste stammt nicht von der eigenen CA");
}

TEST_F(SignedLists, ReadingNamesTheFileAndAnAbsentFileIsNoList) {
  // The outer result holds, as a missing file is no error; the inner one is empty. A caller has to
  // test both layers before using the list.
  auto absent = readRevocationList(path(), casOf(files_));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  test::writeText(path(), "kaputt\n");
  auto broken = readRevocationList(path(), casOf(files_));
  ASSERT_FALSE(broken);
  // rfind with position 0 tests for a prefix: the message has to begin with the path.
  EXPECT_EQ(broken.error().message.rfind(path() + ": keine lesbare Sperrliste", 0), 0u) << broken.error().message;
}

TEST_F(SignedLists, InForceFromAnHourBeforeItWasWrittenToTheEndOfTheCA) {
  const sys_seconds written = nowSeconds();
  const auto list = revoke(nullptr, "01", written);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->inForceAt(written));
  // 59 and 61 minutes lie on either side of the one-hour allowance, so the test doesn't depend on
  // how the exact second of the border is treated.
  EXPECT_TRUE(list->inForceAt(written - minutes(59)));
  EXPECT_FALSE(list->inForceAt(written - minutes(61)));
  auto device = readDeviceCert(files_.CACert);  // the CA's validity end
  ASSERT_TRUE(device);
  // One second to either side of the CA's end, leaving the end itself open.
  EXPECT_TRUE(list->inForceAt(device->notAfter - seconds(1)));
  EXPECT_FALSE(list->inForceAt(device->notAfter + seconds(1)));
}

TEST_F(SignedLists, ASerialThatIsNoHexNumberIsRefused) {
  // "12 34" begins with valid digits: a conversion that stops at the first foreign character would
  // take it for 12.
  for (const char* serial : {"", "XYZ", "12 34"}) {
    auto pem = buildRevocationList(ca_, nullptr, serial, nowSeconds());
    EXPECT_FALSE(pem) << serial;
  }
}

}  // namespace
}  // namespace rovelog
