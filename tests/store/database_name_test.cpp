// The `database` setting: which names are PostgreSQL URIs, and how a URI
// shows in logs without its password.
#include "store/database_name.hpp"

#include <gtest/gtest.h>

namespace rovelog {
namespace {

TEST(DatabaseName, PostgresURIsAreToldApartFromSQLitePaths) {
  const std::pair<const char*, bool> cases[] = {
      {"postgresql://rovelog@db:5432/rovelog", true},
      {"postgres://db/rovelog", true},
      {"postgresql://", true},
      {"rovelog.db", false},
      {"/var/lib/rovelog/rovelog.db", false},
      {"postgresql:/x", false},
      {"POSTGRESQL://db/x", false},  // libpq reads only the lower-case forms as a URI
      {"./postgresql://x", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(isPostgresURI(name), expected) << name;
}

TEST(DatabaseName, LogFormHasNoPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://rovelog:geheim@db:5432/rovelog?sslmode=require", "postgresql://rovelog@db:5432/rovelog?sslmode=require"},
      {"postgres://rovelog:ge%40heim@db/rovelog", "postgres://rovelog@db/rovelog"},
      {"postgresql://rovelog@db/rovelog", "postgresql://rovelog@db/rovelog"},
      {"postgresql://:geheim@db", "postgresql://@db"},
      {"postgresql://u:p@h1:5432,h2:5433/d", "postgresql://u@h1:5432,h2:5433/d"},
      {"postgresql://db/rovelog?password=geheim", "postgresql://db/rovelog"},
      {"postgresql://db/rovelog?sslmode=require&password=geheim&connect_timeout=5",
       "postgresql://db/rovelog?sslmode=require&connect_timeout=5"},
      {"postgresql://u:p@db?password=x", "postgresql://u@db"},
      // A "/" left unencoded in the password does not end it.
      {"postgresql://u:pa/ss@db/rovelog", "postgresql://u@db/rovelog"},
      {"postgresql://db/a@b", "postgresql://db/a@b"},
      {"postgresql://db", "postgresql://db"},
      {"postgresql://", "postgresql://"},
      {"rovelog.db", "rovelog.db"},
      {"/a/b:c@d.db", "/a/b:c@d.db"},  // an SQLite path stays as it is
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(databaseForLog(name), shown) << name;
}

}  // namespace
}  // namespace rovelog
