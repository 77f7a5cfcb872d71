// What a password and an account name must be, and the Argon2id hash that a
// password is kept as, against libsodium itself.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <sodium.h>

#include <gtest/gtest.h>

#include "access/password.hpp"

namespace rovelog::access {
namespace {

using namespace std::string_literals;

constexpr const char* kTooShort = "Das Passwort ist zu kurz (mindestens 10 Zeichen)";
constexpr const char* kTooLong = "Das Passwort ist zu lang (höchstens 1024 Bytes)";

TEST(PasswordProblem, CountsCharactersAndBoundsBytes) {
  struct Case {
    std::string password;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"", kTooShort},
      {"123456789", kTooShort},
      {"1234567890", std::nullopt},
      {"korrekt Pferd Batterie", std::nullopt},  // blanks are characters like any other
      // Two bytes each, so 18 bytes that are only 9 characters, then 10.
      {"äöüÄÖÜßéè", kTooShort},
      {"äöüÄÖÜßéèê", std::nullopt},
      {"\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511", kTooShort},
      {"\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511",
       std::nullopt},
      {std::string(1024, 'a'), std::nullopt},
      {std::string(1025, 'a'), kTooLong},
      {std::string(1022, 'a') + "ä", std::nullopt},
      {std::string(1023, 'a') + "ä", kTooLong},  // the bound is in bytes, not characters
      {"\xff" "123456789abc", "Das Passwort ist kein gültiger UTF-8-Text"},
      {"abc\xc3", "Das Passwort ist kein gültiger UTF-8-Text"},  // a sequence cut short
      {"1234567890\r", "Das Passwort enthält Steuerzeichen"},
      {"12345\t67890", "Das Passwort enthält Steuerzeichen"},
      {"12345\x7f" "67890", "Das Passwort enthält Steuerzeichen"},
      {"12345\0" "67890"s, "Das Passwort enthält Steuerzeichen"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(passwordProblem(c.password), c.problem) << '"' << c.password << "\" (" << c.password.size() << " bytes)";
}

TEST(AccountNameProblem, AllowsASCIILettersDigitsAndFewMarks) {
  constexpr const char* kBadCharacter = "Der Benutzername darf nur A-Z, a-z, 0-9 und die Zeichen . _ - @ enthalten";
  struct Case {
    std::string name;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"", "Der Benutzername ist leer"},
      {"a", std::nullopt},
      {"Anna.K_1-x@example.org", std::nullopt},
      {std::string(64, 'z'), std::nullopt},
      {std::string(65, 'z'), "Der Benutzername ist zu lang (höchstens 64 Zeichen)"},
      {"anna:geheim", kBadCharacter},  // HTTP Basic would split the name there
      {"anna k", kBadCharacter},
      {"jürgen", kBadCharacter},
      {"a/b", kBadCharacter},
      {"anna\n", kBadCharacter},
      {"anna\0"s, kBadCharacter},
  };
  for (const Case& c : cases) EXPECT_EQ(accountNameProblem(c.name), c.problem) << '"' << c.name << '"';
}

TEST(Roles, ReadAndWrittenByTheirNames) {
  struct Case {
    const char* text;
    std::optional<Role> role;
  };
  const Case cases[] = {
      {"viewer", Role::Viewer}, {"admin", Role::Admin}, {"Admin", std::nullopt}, {"", std::nullopt}, {"root", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRole(c.text), c.role) << c.text;
    if (c.role) {
      EXPECT_EQ(roleName(*c.role), c.text);
    }
  }
}

TEST(PasswordHash, IsArgon2idThatOnlyTheSamePasswordMatches) {
  const std::string password = "Wanderdüne am Meer";
  const auto hash = hashPassword(password);
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
  EXPECT_EQ(hash->find(password), std::string::npos);
  // The interactive limits, as libsodium itself judges the hash.
  EXPECT_EQ(crypto_pwhash_str_needs_rehash(hash->c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                           crypto_pwhash_MEMLIMIT_INTERACTIVE),
            0);

  EXPECT_TRUE(verifyPassword(*hash, password));
  for (const std::string other : {"Wanderdune am Meer", "Wanderdüne am Meer ", "wanderdüne am meer", ""})
    EXPECT_FALSE(verifyPassword(*hash, other)) << other;

  // A salt of its own each time.
  const auto again = hashPassword(password);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);
  EXPECT_TRUE(verifyPassword(*again, password));
}

TEST(PasswordHash, TextsThatAreNoHashNeverMatch) {
  const std::string password = "1234567890";
  const auto hash = hashPassword(password);
  ASSERT_TRUE(hash);
  const std::string garbage[] = {
      "",
      "1234567890",
      "$argon2id$",
      "$argon2id$v=19$m=65536,t=2,p=1$kaputt",
      hash->substr(0, hash->size() - 1),
      *hash + "A",
      hash->substr(0, 20) + '\0' + hash->substr(21),
      *hash + std::string(200, 'A'),  // longer than any hash libsodium writes
  };
  for (const std::string& g : garbage) EXPECT_FALSE(verifyPassword(g, password)) << '"' << g << '"';
}

TEST(PasswordHash, RefusesWhatIsPastTheBound) {
  EXPECT_FALSE(hashPassword(std::string(kMaxPasswordBytes + 1, 'a')));
  const auto longest = hashPassword(std::string(kMaxPasswordBytes, 'a'));
  ASSERT_TRUE(longest);
  EXPECT_TRUE(verifyPassword(*longest, std::string(kMaxPasswordBytes, 'a')));
}

// An unknown name must not answer faster than a wrong password: both run
// one Argon2id verification. The bound leaves room for a busy machine.
TEST(PasswordHash, VerifyingNothingCostsWhatAVerificationCosts) {
  const auto hash = hashPassword("1234567890");
  ASSERT_TRUE(hash);
  verifyNothing("warm-up: the dummy hash is made on first use");
  const auto timed = [](auto&& work) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      work();
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    return best;
  };
  const auto wrong = timed([&] { static_cast<void>(verifyPassword(*hash, "falsch-falsch")); });
  const auto nothing = timed([] { verifyNothing("falsch-falsch"); });
  EXPECT_GT(nothing * 3, wrong) << "verifyNothing " << nothing.count() << " ns, verifyPassword " << wrong.count()
                                << " ns";
}

}  // namespace
}  // namespace rovelog::access
