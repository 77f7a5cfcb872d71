#pragma once

// The `database` setting: a PostgreSQL connection URI or an SQLite file path.

#include <string>
#include <string_view>

namespace rovelog {

// Whether `database` is a PostgreSQL connection URI ("postgresql://..." or
// "postgres://...", the two forms libpq reads as a URI). Anything else names
// an SQLite file.
bool isPostgresURI(std::string_view database);

// `database` as logs and error messages may show it: a URI without its
// password (neither the one after the user name nor a `password` parameter);
// an SQLite path unchanged.
std::string databaseForLog(std::string_view database);

}  // namespace rovelog
