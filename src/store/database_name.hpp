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

namespace rovelog {

// Where `serve` listens for the local commands (rovelog command): beside an
// SQLite file ("<file>.sock"); with PostgreSQL, which has no file here, in
// the certificate directory `certsDir` ("<certsDir>/rovelog.sock"), the
// other place a server writes to.
std::string controlSocketPath(std::string_view database, std::string_view certsDir);

}  // namespace rovelog
