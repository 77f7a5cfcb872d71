// The watch over crl.pem: what is in force at the start, and how a changed,
// broken, older or removed file is taken while it runs.
#include "pki/revocation_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "pki/issuing_ca.hpp"
#include "pki/revocation_list.hpp"
#include "pki_test_support.hpp"

namespace rovelog {
namespace {

using namespace std::chrono;
using test::fileText;
using test::ScratchDir;

// A change must be in force within a few polls; only a broken watch waits this long.
constexpr auto kPatience = RevocationWatch::kPollInterval * 5;

// Gives each test its own CA, list file, revocation state and captured log. The tests change the
// file and then wait for the effect in the state, the log or the callback, because a running watch
// notices changes by polling.
class Watched : public testing::Test {
 protected:
  void SetUp() override {
    files_ = test::generateQuietly(dir_.path("certs"));
    auto ca = loadIssuingCA(files_);
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
  }

  // The PEM text of the list that adds `serial` to `previous`.
  std::string listText(const RevocationList* previous, const std::string& serial) {
    auto pem = buildRevocationList(ca_, previous, serial, floor<seconds>(system_clock::now()));
    EXPECT_TRUE(pem);
    return pem ? *pem : std::string();
  }
  // Turns the text into a list object without touching the watched file, so a successor can be
  // built on a list that the watch sees at another time or not at all.
  std::shared_ptr<const RevocationList> parsed(const std::string& pem) {
    auto list = RevocationList::parse(pem, certsFromPEM(fileText(files_.CACert)));
    EXPECT_TRUE(list);
    return list ? *list : nullptr;
  }
  // Replaces the file as `device revoke` does: a new file renamed over it.
  void replaceFile(const std::string& text) {
    test::writeText(path() + ".new", text);
    // A rename within one directory swaps the file in a single step. Writing to the watched path
    // directly could let a poll read half a list and log it as broken.
    std::filesystem::rename(path() + ".new", path());
  }
  std::unique_ptr<RevocationWatch> watch() {
    // Every watch made in a test works on the same revocation_ and log_, so what one of them put
    // in force is still there for the next.
    return std::make_unique<RevocationWatch>(path(), certsFromPEM(fileText(files_.CACert)), revocation_, log_);
  }
  std::string path() const { return revocationListPath(files_.Dir); }

  // Searches all lines since the test began, not just the latest. Texts waited for one after
  // another must therefore differ, or an old line would satisfy the later wait.
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  template <class Predicate>
  static bool eventually(Predicate done) {
    const auto deadline = steady_clock::now() + kPatience;
    // The condition is tested before the deadline, so one that already holds returns at once, and
    // a failure costs kPatience.
    while (!done()) {
      if (steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  ScratchDir dir_;
  certFiles files_;
  IssuingCA ca_;
  std::shared_ptr<ClientRevocation> revocation_ = std::make_shared<ClientRevocation>();
  // Guards lines_, which the logger's callback fills and logged() reads. Both are declared before
  // log_ and so outlive it.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }};
};

TEST_F(Watched, AtTheStartNoFileIsNoListAndABrokenOneAnError) {
  EXPECT_TRUE(watch()->loadInitial());
  EXPECT_FALSE(revocation_->current());

  test::writeText(path(), "kaputt\n");
  auto broken = watch()->loadInitial();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("keine lesbare Sperrliste"), std::string::npos) << broken.error().message;
  // The failed load has put nothing in force: the state is as empty as before it.
  EXPECT_FALSE(revocation_->current());

  test::writeText(path(), listText(nullptr, "0A"));
  EXPECT_TRUE(watch()->loadInitial());
  ASSERT_TRUE(revocation_->current());
  EXPECT_TRUE(revocation_->revoked("0A"));
  EXPECT_TRUE(logged("msg=\"Sperrliste aktiv\" datei=" + path() + " eintraege=1 nummer=1"));
}

TEST_F(Watched, ANewerListComesInForceAndIsReported) {
  auto w = watch();
  ASSERT_TRUE(w->loadInitial());
  std::atomic<int> reported{0};
  // The check on 0A holds for both lists reported, since the second is built on the first and
  // keeps its entry.
  w->start([&](const RevocationList& list) {
    EXPECT_TRUE(list.revoked("0A"));
    ++reported;
  });
  const std::string first = listText(nullptr, "0A");
  replaceFile(first);
  // The second list must not be written before the first is reported: replaced between two polls,
  // the first would go unseen and the count would stop at 1.
  ASSERT_TRUE(eventually([&] { return reported == 1; }));
  EXPECT_TRUE(revocation_->revoked("0A"));
  const auto inForce = parsed(first);
  replaceFile(listText(inForce.get(), "0B"));
  ASSERT_TRUE(eventually([&] { return reported == 2; }));
  EXPECT_TRUE(revocation_->revoked("0B"));
  EXPECT_EQ(revocation_->current()->number(), 2);
  EXPECT_TRUE(logged("msg=\"Sperrliste neu geladen\" datei=" + path() + " eintraege=2 nummer=2"));
}

TEST_F(Watched, WhatIsNotFitLeavesTheListInForce) {
  // Built in two steps to reach number 2, so that there is a lower number for an older list to
  // carry.
  const std::string second = listText(parsed(listText(nullptr, "0A")).get(), "0B");
  test::writeText(path(), second);
  auto w = watch();
  ASSERT_TRUE(w->loadInitial());
  std::atomic<int> reported{0};
  w->start([&](const RevocationList&) { ++reported; });

  struct Case {
    const char* name;
    std::string text;  // empty: the file is removed
    std::string logLine;
  };
  // The list with 0C has no predecessor and so starts again at number 1, below the 2 in force. The
  // three log texts differ, so no case can pass on a line logged for another.
  const Case cases[] = {
      {"not a list", "kaputt\n", "level=ERROR msg=\"Sperrliste fehlerhaft, die bisherige gilt weiter\""},
      {"an older list", listText(nullptr, "0C"), "CRL-Nummer 1 ist kleiner als die der geltenden Liste (2)"},
      {"removed", "", "level=WARN msg=\"Sperrliste entfernt, die bisherige gilt weiter\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      std::filesystem::remove(path());
    } else {
      replaceFile(c.text);
    }
    EXPECT_TRUE(eventually([&] { return logged(c.logLine); }));
    // Checked after the log line has appeared, that is, once the watch has dealt with the file and
    // could have changed the state.
    EXPECT_EQ(revocation_->current()->number(), 2);
    EXPECT_TRUE(revocation_->revoked("0B"));
  }
  EXPECT_EQ(reported, 0);
  // Once the file is fit again it is taken.
  replaceFile(second);
  // This is the very list in force, number 2 again: an equal number is taken and reported, while a
  // smaller one was refused above.
  EXPECT_TRUE(eventually([&] { return reported == 1; }));
}

}  // namespace
}  // namespace rovelog
