#pragma once

// The viewer's accounts as the command line and the login see them: what a
// password and an account name must be, the Argon2id hash a password is kept
// as, and the two roles.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rovelog::access {

inline constexpr std::size_t kMinPasswordLength = 10;   // characters (UTF-8 code points)
inline constexpr std::size_t kMaxPasswordBytes = 1024;  // a bound on what a form or a pipe can make us hash

// Why the password is not acceptable, in German, or nullopt when it is.
std::optional<std::string> passwordProblem(std::string_view password);

// Argon2id via crypto_pwhash_str with crypto_pwhash_OPSLIMIT_INTERACTIVE / MEMLIMIT_INTERACTIVE.
base::Result<std::string> hashPassword(std::string_view password);

// crypto_pwhash_str_verify; false for a wrong password or a hash that does not parse.
bool verifyPassword(std::string_view hash, std::string_view password);

// Spends the time of one verification without any account, so that an unknown
// user name costs what a wrong password costs (a fixed dummy hash made once).
void verifyNothing(std::string_view password);

// Account names: 1 to 64 bytes of ASCII letters, digits and . _ - @ (no ':' since HTTP Basic splits there).
inline constexpr std::size_t kMaxAccountNameBytes = 64;
std::optional<std::string> accountNameProblem(std::string_view name);  // German text or nullopt

enum class Role { Viewer, Admin };
std::string_view roleName(Role);  // "viewer", "admin"
std::optional<Role> parseRole(std::string_view);

}  // namespace rovelog::access
