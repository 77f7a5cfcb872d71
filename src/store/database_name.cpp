#include "store/database_name.hpp"

#include <array>

namespace rovelog {
namespace {

constexpr std::array<std::string_view, 2> kUriSchemes = {"postgresql://", "postgres://"};

// The query string without its `password` parameters; `query` starts after the "?".
std::string withoutPasswordParameter(std::string_view query) {
  std::string kept;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::string_view name = param.substr(0, param.find('='));
    if (name == "password") continue;
    if (!kept.empty()) kept += '&';
    kept += param;
  }
  return kept;
}

}  // namespace

bool isPostgresURI(std::string_view database) {
  for (const std::string_view scheme : kUriSchemes)
    if (database.starts_with(scheme)) return true;
  return false;
}

std::string databaseForLog(std::string_view database) {
  if (!isPostgresURI(database)) return std::string(database);
  const std::size_t schemeEnd = database.find("://") + 3;
  std::string out(database.substr(0, schemeEnd));
  std::string_view rest = database.substr(schemeEnd);

  // User and password stand before the last "@" ahead of the query (a host
  // name holds none). Not only before the path: a password typed with a "/"
  // that should have been percent-encoded is still a password.
  const std::size_t at = rest.substr(0, rest.find('?')).rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, at);
    out += userInfo.substr(0, userInfo.find(':'));
    rest = rest.substr(at);
  }
  const std::size_t authorityEnd = rest.find_first_of("/?");
  out += rest.substr(0, authorityEnd);
  if (authorityEnd == std::string_view::npos) return out;
  rest = rest.substr(authorityEnd);

  const std::size_t question = rest.find('?');
  out += rest.substr(0, question);
  if (question == std::string_view::npos) return out;
  const std::string query = withoutPasswordParameter(rest.substr(question + 1));
  if (!query.empty()) out += "?" + query;
  return out;
}

}  // namespace rovelog

namespace rovelog {

std::string controlSocketPath(std::string_view database, std::string_view certsDir) {
  if (!isPostgresURI(database)) return std::string(database) + ".sock";
  std::string path(certsDir.empty() ? "." : certsDir);
  if (path.back() != '/') path += '/';
  return path + "rovelog.sock";
}

}  // namespace rovelog
