#pragma once

// The URL pieces the web viewer reads and writes: request paths, query strings
// and form-encoded parameters.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rovelog {

// Form encoding of one name or value: a blank becomes "+", every byte other
// than letters, digits and "-", "_", ".", "~" becomes "%XX" (upper-case hex).
std::string formEscape(std::string_view text);

// `path` with the parameters that have a value as its query, in the order
// given, each form-encoded ("/karte?imei=…&from=…"); without any, `path` alone.
using QueryParameter = std::pair<std::string_view, std::string_view>;
std::string queryURL(std::string_view path, std::initializer_list<QueryParameter> parameters);

// Undoes percent escapes; with `plusIsBlank` a "+" also stands for a blank.
// nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank);

// The parameters of a query string, each with its first value. Pairs are
// separated by "&"; a pair that holds ";" or a malformed escape is dropped.
class QueryValues {
 public:
  explicit QueryValues(std::string_view query);

  // The first value of `name`; empty when the query does not have it.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> first_;
};

// A signed 64-bit decimal integer: one optional "+" or "-", then digits only,
// within range; nullopt for anything else, the empty text included.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The canonical form of a request path: doubled slashes collapsed, "." and
// ".." segments resolved (".." never climbs above the root), a trailing slash
// kept. An empty path becomes "/".
std::string cleanPath(std::string_view path);

}  // namespace rovelog
