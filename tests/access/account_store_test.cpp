// Accounts as the user command writes them and the login reads them: the
// password hashed here, kept by either store, and only its hash on disk.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "access/password.hpp"
#include "store/store.hpp"
#include "store/store_backend_fixture.hpp"

namespace rovelog {
namespace {

using testing::Backend;
using testing::nameOf;
using testing::readOf;

class AccountStoreTest : public testing::StoreBackendTest {};

TEST_P(AccountStoreTest, OnlyTheHashIsStoredAndItVerifiesAfterAChange) {
  const std::string first = "Erstes Passwort: Möwe";
  const std::string second = "Zweites Passwort: Düne";
  const auto firstHash = access::hashPassword(first);
  ASSERT_TRUE(firstHash) << firstHash.error().message;
  ASSERT_EQ(store_->AddAccount(Account{"anna", std::string(access::roleName(access::Role::Admin)), *firstHash, 1}),
            true);
  ASSERT_TRUE(store_->AddLoginSession({"0a0a", "anna", 1}));

  const std::string stored = value("SELECT password_hash FROM accounts WHERE name = 'anna'");
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
  EXPECT_EQ(value("SELECT count(*) FROM accounts WHERE password_hash LIKE '%Möwe%'"), "0");
  auto found = store_->AccountByName("anna");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(access::parseRole((*found)->role), access::Role::Admin);
  EXPECT_TRUE(access::verifyPassword((*found)->passwordHash, first));
  EXPECT_FALSE(access::verifyPassword((*found)->passwordHash, second));

  const auto secondHash = access::hashPassword(second);
  ASSERT_TRUE(secondHash);
  ASSERT_EQ(store_->SetAccountPassword("anna", *secondHash), true);
  found = store_->AccountByName("anna");
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE(access::verifyPassword((*found)->passwordHash, first));
  EXPECT_TRUE(access::verifyPassword((*found)->passwordHash, second));
  EXPECT_EQ(readOf(store_->LoginSessionByHash("0a0a")), std::optional<LoginSession>());
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountStoreTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), nameOf);

}  // namespace
}  // namespace rovelog
