// The viewer's accounts and login sessions on both kinds of database, through
// the Store interface, checked with SQL over a connection of its own.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_backend_fixture.hpp"

namespace rovelog {
namespace {

using testing::Backend;
using testing::nameOf;
using testing::readOf;

// The store keeps the hash as an opaque text; these have the shape of
// crypto_pwhash_str's output.
const std::string kHashA = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdEFzYWx0QQ$aGFzaEFoYXNoQWhhc2hB";
const std::string kHashB = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdEJzYWx0Qg$aGFzaEJoYXNoQmhhc2hC";

Account account(std::string name, std::string role = "viewer", std::string hash = kHashA, std::int64_t createdMs = 1000) {
  return Account{std::move(name), std::move(role), std::move(hash), createdMs};
}

class StoreAccountsTest : public testing::StoreBackendTest {
 protected:
  // Adds the account and a session for each token hash, every one asserted.
  void addWithSessions(const std::string& name, const std::vector<std::string>& tokenHashes) {
    ASSERT_EQ(store_->AddAccount(account(name)), true);
    for (const std::string& token : tokenHashes) ASSERT_TRUE(store_->AddLoginSession({token, name, 5000}));
  }
  Rows sessionRows() { return query("SELECT token_hash, account, last_used_ms FROM login_sessions ORDER BY token_hash"); }
};

TEST_P(StoreAccountsTest, AccountsAreAddedOnceAndReadBackByName) {
  EXPECT_EQ(store_->HasAccounts(), false);
  EXPECT_EQ(store_->Accounts(), std::vector<Account>{});
  const Account zoe = account("zoe", "viewer", kHashA, 1'700'000'000'123);
  const Account anna = account("Anna", "admin", kHashB, 1'700'000'000'456);
  const Account bob = account("bob.k@example.org", "viewer", kHashA, 1'700'000'000'789);
  for (const Account& a : {zoe, anna, bob}) EXPECT_EQ(store_->AddAccount(a), true) << a.name;
  // A taken name is refused and the first account stays as it was.
  EXPECT_EQ(store_->AddAccount(account("zoe", "admin", kHashB, 1)), false);

  EXPECT_EQ(store_->HasAccounts(), true);
  EXPECT_EQ(store_->Accounts(), (std::vector<Account>{anna, bob, zoe}));  // by the bytes of the name
  EXPECT_EQ(readOf(store_->AccountByName("zoe")), std::optional<Account>(zoe));
  EXPECT_EQ(readOf(store_->AccountByName("Zoe")), std::optional<Account>());  // names are compared exactly
  EXPECT_EQ(readOf(store_->AccountByName("")), std::optional<Account>());
  EXPECT_EQ(query("SELECT name, role, password_hash, created_ms FROM accounts ORDER BY name"),
            (Rows{{"Anna", "admin", kHashB, "1700000000456"},
                  {"bob.k@example.org", "viewer", kHashA, "1700000000789"},
                  {"zoe", "viewer", kHashA, "1700000000123"}}));
}

TEST_P(StoreAccountsTest, OneOfManyAddingTheSameNameAtOnceGetsIt) {
  constexpr int kThreads = 8;
  std::atomic<int> added{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto done = store_->AddAccount(account("same", "viewer", kHashA, i));
      if (!done) ++failed;
      if (done && *done) ++added;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(value("SELECT count(*) FROM accounts"), "1");
}

TEST_P(StoreAccountsTest, RemovingAnAccountEndsItsSessionsOnly) {
  addWithSessions("anna", {"a1", "a2"});
  addWithSessions("bob", {"b1"});
  EXPECT_EQ(store_->RemoveAccount("anna"), true);
  EXPECT_EQ(store_->RemoveAccount("anna"), false);
  EXPECT_EQ(store_->RemoveAccount("nobody"), false);
  EXPECT_EQ(sessionRows(), (Rows{{"b1", "bob", "5000"}}));
  EXPECT_EQ(readOf(store_->LoginSessionByHash("a1")), std::optional<LoginSession>());
  EXPECT_EQ(store_->Accounts(), (std::vector<Account>{account("bob")}));
  EXPECT_EQ(store_->HasAccounts(), true);
  EXPECT_EQ(store_->RemoveAccount("bob"), true);
  EXPECT_EQ(store_->HasAccounts(), false);
  EXPECT_EQ(sessionRows(), Rows{});
}

TEST_P(StoreAccountsTest, ANewPasswordEndsTheAccountsSessions) {
  addWithSessions("anna", {"a1", "a2"});
  addWithSessions("bob", {"b1"});
  EXPECT_EQ(store_->SetAccountPassword("anna", kHashB), true);
  EXPECT_EQ(value("SELECT password_hash FROM accounts WHERE name = 'anna'"), kHashB);
  EXPECT_EQ(value("SELECT password_hash FROM accounts WHERE name = 'bob'"), kHashA);
  EXPECT_EQ(sessionRows(), (Rows{{"b1", "bob", "5000"}}));

  EXPECT_EQ(store_->SetAccountPassword("nobody", kHashB), false);
  EXPECT_EQ(value("SELECT count(*) FROM accounts"), "2");
  EXPECT_EQ(sessionRows(), (Rows{{"b1", "bob", "5000"}}));
}

TEST_P(StoreAccountsTest, SessionsAreFoundTouchedAndSweptByLastUse) {
  ASSERT_EQ(store_->AddAccount(account("anna")), true);
  const LoginSession sessions[] = {{"0a0a", "anna", 100}, {"0b0b", "anna", 200}, {"0c0c", "anna", 300}};
  for (const LoginSession& s : sessions) ASSERT_TRUE(store_->AddLoginSession(s));
  // A token hash is unique: the same one again is an error, the first row stays.
  EXPECT_FALSE(store_->AddLoginSession({"0a0a", "anna", 999}));

  EXPECT_EQ(readOf(store_->LoginSessionByHash("0b0b")), std::optional<LoginSession>(sessions[1]));
  EXPECT_EQ(readOf(store_->LoginSessionByHash("0B0B")), std::optional<LoginSession>());
  EXPECT_EQ(readOf(store_->LoginSessionByHash("ffff")), std::optional<LoginSession>());

  ASSERT_TRUE(store_->TouchLoginSession("0a0a", 250));
  EXPECT_TRUE(store_->TouchLoginSession("ffff", 250));  // a session that ended meanwhile is no error
  EXPECT_EQ(readOf(store_->LoginSessionByHash("0a0a")), std::optional<LoginSession>(LoginSession{"0a0a", "anna", 250}));

  // Strictly before the bound: the one last used at 200 stays.
  EXPECT_EQ(store_->RemoveLoginSessionsUsedBefore(200), 0);
  EXPECT_EQ(store_->RemoveLoginSessionsUsedBefore(250), 1);
  EXPECT_EQ(sessionRows(), (Rows{{"0a0a", "anna", "250"}, {"0c0c", "anna", "300"}}));
  ASSERT_TRUE(store_->RemoveLoginSession("0c0c"));
  EXPECT_TRUE(store_->RemoveLoginSession("0c0c"));
  EXPECT_EQ(sessionRows(), (Rows{{"0a0a", "anna", "250"}}));
  EXPECT_EQ(store_->RemoveLoginSessionsUsedBefore(1'000'000), 1);
  EXPECT_EQ(sessionRows(), Rows{});
}

TEST_P(StoreAccountsTest, NoSessionWithoutItsAccount) {
  const auto refused = store_->AddLoginSession({"0a0a", "ghost", 100});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Benutzer nicht gefunden: ghost");
  EXPECT_EQ(sessionRows(), Rows{});

  // An account deleted by other means than the store (by hand, with SQL):
  // its session is not handed out, whether or not the row outlived it.
  addWithSessions("anna", {"0b0b"});
  exec("DELETE FROM accounts");
  EXPECT_EQ(readOf(store_->LoginSessionByHash("0b0b")), std::optional<LoginSession>());
}

TEST_P(StoreAccountsTest, ADatabaseWithoutTheTablesGainsThemOnOpen) {
  ASSERT_TRUE(store_->Close());
  exec("DROP TABLE login_sessions");
  exec("DROP TABLE accounts");
  store_ = testing::openOrFail(database_);
  EXPECT_EQ(store_->HasAccounts(), false);
  addWithSessions("anna", {"0a0a"});
  EXPECT_EQ(readOf(store_->LoginSessionByHash("0a0a")), std::optional<LoginSession>(LoginSession{"0a0a", "anna", 5000}));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreAccountsTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), nameOf);

}  // namespace
}  // namespace rovelog
