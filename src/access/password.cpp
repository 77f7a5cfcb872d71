#include "access/password.hpp"

#include <sodium.h>

#include <array>
#include <string>

#include "base/utf8.hpp"

namespace rovelog::access {
namespace {

constexpr unsigned char kDelete = 0x7F;

// sodium_init picks the fastest implementations for this processor and seeds
// its random source; it is safe to call from several threads, once is enough.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool isControl(unsigned char byte) { return byte < 0x20 || byte == kDelete; }

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@';
}

}  // namespace

std::optional<std::string> passwordProblem(std::string_view password) {
  if (password.size() > kMaxPasswordBytes)
    return "Das Passwort ist zu lang (höchstens " + std::to_string(kMaxPasswordBytes) + " Bytes)";
  std::size_t characters = 0;
  bool control = false;
  const bool valid = base::walkUTF8(
      password,
      [&](unsigned char byte) {
        control = control || isControl(byte);
        ++characters;
      },
      [&](const base::UTF8Char& c, std::string_view) {
        ++characters;
        return c.valid;
      });
  // The login form sends UTF-8; a password in another encoding could never be typed there.
  if (!valid) return std::string("Das Passwort ist kein gültiger UTF-8-Text");
  // A tab or carriage return that slipped in from a file cannot be typed into the form either.
  if (control) return std::string("Das Passwort enthält Steuerzeichen");
  if (characters < kMinPasswordLength)
    return "Das Passwort ist zu kurz (mindestens " + std::to_string(kMinPasswordLength) + " Zeichen)";
  return std::nullopt;
}

base::Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return base::fail(*passwordProblem(password));
  if (!sodiumReady()) return base::fail(std::string("libsodium ließ sich nicht initialisieren"));
  std::array<char, crypto_pwhash_STRBYTES> hash{};
  if (crypto_pwhash_str(hash.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return base::fail(std::string("Passwort-Hash nicht berechnet: zu wenig Speicher"));
  return std::string(hash.data());
}

bool verifyPassword(std::string_view hash, std::string_view password) {
  // crypto_pwhash_str_verify reads a NUL-terminated text of at most STRBYTES.
  if (hash.size() >= crypto_pwhash_STRBYTES || hash.find('\0') != std::string_view::npos) return false;
  if (password.size() > kMaxPasswordBytes || !sodiumReady()) return false;
  const std::string terminated(hash);
  return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

void verifyNothing(std::string_view password) {
  static const std::string dummy = hashPassword("rovelog: kein solcher Benutzer").value_or(std::string());
  static_cast<void>(verifyPassword(dummy, password));
}

std::optional<std::string> accountNameProblem(std::string_view name) {
  if (name.empty()) return std::string("Der Benutzername ist leer");
  if (name.size() > kMaxAccountNameBytes)
    return "Der Benutzername ist zu lang (höchstens " + std::to_string(kMaxAccountNameBytes) + " Zeichen)";
  for (const char c : name)
    if (!isNameCharacter(c))
      return std::string("Der Benutzername darf nur A-Z, a-z, 0-9 und die Zeichen . _ - @ enthalten");
  return std::nullopt;
}

std::string_view roleName(Role role) { return role == Role::Admin ? "admin" : "viewer"; }

std::optional<Role> parseRole(std::string_view text) {
  if (text == "viewer") return Role::Viewer;
  if (text == "admin") return Role::Admin;
  return std::nullopt;
}

}  // namespace rovelog::access
