// The user command group: the web viewer's accounts added, listed, removed
// and given new passwords, on the database that serve uses.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "access/password.hpp"
#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/password_input.hpp"
#include "base/number_text.hpp"
#include "base/options.hpp"
#include "store/database_name.hpp"
#include "store/store.hpp"

namespace rovelog {
namespace {

constexpr std::int64_t kMillisPerSecond = 1000;

// What one call of the group has read off its command line.
struct UserCall {
  std::string name;  // empty for list
  // Stays Viewer unless -role is given. runUser accepts that option for add alone, and addUser is
  // the one handler that reads this field.
  access::Role role = access::Role::Viewer;
};

// Declared ahead of their definitions because kSubcommands below takes their addresses.
void addUser(Store& store, const UserCall& call);
void listUsers(Store& store, const UserCall& call);
void removeUser(Store& store, const UserCall& call);
void changePassword(Store& store, const UserCall& call);

struct Subcommand {
  std::string_view word;
  std::string_view synopsis;
  bool takesName;
  // Whether a database file that does not exist yet is made: only for a
  // first account, so that a mistyped path is not taken for an empty store.
  bool createsDatabase;
  // Called by runUser with an open store and a checked call. The handler reports its own result
  // and ends through failWith on an error; closing the store after a normal return is left to
  // runUser.
  void (*run)(Store&, const UserCall&);
};

// One row drives the lookup of the word, the number of operands, the help text and the handler.
// The values are positional, and the two flags stand side by side: swapping takesName and
// createsDatabase would still compile.
constexpr Subcommand kSubcommands[] = {
    {"add", "rovelog user add [-role viewer|admin] NAME", true, true, addUser},
    {"list", "rovelog user list", false, false, listUsers},
    {"remove", "rovelog user remove NAME", true, false, removeUser},
    {"password", "rovelog user password NAME", true, false, changePassword},
};

std::string synopses() {
  std::string text = "Unterbefehle:\n";
  for (const Subcommand& sub : kSubcommands) {
    text += "  ";
    text += sub.synopsis;
    text += '\n';
  }
  return text;
}

// Shared by addUser and changePassword, so the plain password stays within this function and only
// its hash goes on to the store. Both dereferences rely on failWith not returning.
std::string hashedNewPassword() {
  auto password = readNewPassword();
  if (!password) failWith(password.error().message);
  auto hash = access::hashPassword(*password);
  if (!hash) failWith(hash.error().message);
  return *hash;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void addUser(Store& store, const UserCall& call) {
  // Asked before the password, so that nobody types one for nothing.
  auto existing = store.AccountByName(call.name);
  if (!existing) failWith("Abfrage fehlgeschlagen: " + existing.error().message);
  if (*existing) failWith("Benutzer existiert bereits: " + call.name);

  // Braced initialisers run from left to right, so the password is read before nowMs() is called:
  // the creation time is that of the finished entry, not of the start of the prompt.
  const Account account{call.name, std::string(access::roleName(call.role)), hashedNewPassword(), nowMs()};
  auto added = store.AddAccount(account);
  if (!added) failWith("Speichern fehlgeschlagen: " + added.error().message);
  // The name can be taken by another process while the password is being typed, so the earlier
  // lookup does not replace this check.
  if (!*added) failWith("Benutzer existiert bereits: " + call.name);
  writeTo(stdout, "Benutzer angelegt: " + account.name + " (" + account.role + ")\n");
}

void listUsers(Store& store, const UserCall&) {
  auto accounts = store.Accounts();
  if (!accounts) failWith("Abfrage fehlgeschlagen: " + accounts.error().message);
  if (accounts->empty()) {
    writeTo(stdout, "Keine Benutzer angelegt.\n");
    return;
  }
  // Names are ASCII: their bytes are their width.
  std::size_t nameWidth = 0;
  // Both widths are needed before the first row is written, hence two passes over the accounts.
  // With the names "anna" and "bo" nameWidth is 4: "anna" gets 2 spaces and "bo" gets 4, so both
  // roles start after 6 characters.
  std::size_t roleWidth = 0;
  for (const Account& a : *accounts) {
    nameWidth = std::max(nameWidth, a.name.size());
    roleWidth = std::max(roleWidth, a.role.size());
  }
  tzset();  // times are shown in the zone that TZ names
  std::string out;
  for (const Account& a : *accounts) {
    out += a.name;
    out.append(nameWidth - a.name.size() + 2, ' ');
    out += a.role;
    out.append(roleWidth - a.role.size() + 2, ' ');
    const std::int64_t seconds = base::floorDiv(a.createdMs, kMillisPerSecond);
    // A time that cannot be put as a date is shown as its raw milliseconds, so the account still
    // gets its row.
    out += "angelegt " + base::localDateTimeText(seconds).value_or(std::to_string(a.createdMs)) + '\n';
  }
  writeTo(stdout, out);
}

// Needs no lookup first: the outer result tells a failed query, the inner value whether there was
// such an account.
void removeUser(Store& store, const UserCall& call) {
  auto removed = store.RemoveAccount(call.name);
  if (!removed) failWith("Löschen fehlgeschlagen: " + removed.error().message);
  if (!*removed) failWith("Benutzer nicht gefunden: " + call.name);
  writeTo(stdout, "Benutzer entfernt: " + call.name + "\n");
}

void changePassword(Store& store, const UserCall& call) {
  auto existing = store.AccountByName(call.name);
  if (!existing) failWith("Abfrage fehlgeschlagen: " + existing.error().message);
  if (!*existing) failWith("Benutzer nicht gefunden: " + call.name);

  auto changed = store.SetAccountPassword(call.name, hashedNewPassword());
  if (!changed) failWith("Speichern fehlgeschlagen: " + changed.error().message);
  // The account may have been removed during the password entry, after the lookup above had found
  // it.
  if (!*changed) failWith("Benutzer nicht gefunden: " + call.name);
  writeTo(stdout, "Passwort geändert: " + call.name + " (angemeldete Sitzungen beendet)\n");
}

}  // namespace

// Checks the whole command line before the store is opened, so a mistyped call ends without
// touching a database or, for add, creating one.
void runUser(const Args& args) {
  base::OptionSet options("user");
  const std::string& configPath = options.addString("config", "config.json", "Pfad zur JSON-Config (für den DB-Pfad)");
  const std::string& dbOption =
      options.addString("db", "", "Pfad zur SQLite-Datenbank oder PostgreSQL-URI (überschreibt die Config)");
  const std::string& roleText =
      options.addString("role", "", "Rolle des neuen Benutzers: viewer oder admin (nur add; Vorgabe viewer)");
  // The references above are bound to the options before parsing, so their values count only from
  // here on.
  const std::vector<std::string> operands = operandsOf(options, args);

  if (operands.empty()) usageError(options, "Unterbefehl fehlt\n" + synopses());
  const Subcommand* sub = nullptr;
  for (const Subcommand& candidate : kSubcommands)
    if (candidate.word == operands.front()) sub = &candidate;
  if (sub == nullptr) usageError(options, "unbekannter Unterbefehl: " + operands.front() + "\n" + synopses());

  // The subcommand's own word counts too: "add NAME" makes 2 operands, "list" makes 1.
  const std::size_t expected = sub->takesName ? 2 : 1;
  if (operands.size() < expected) usageError(options, "Name fehlt: " + std::string(sub->synopsis));
  // Operands count from 0, so operands[expected] is the first one too many: for "list foo"
  // expected is 1 and operands[1] is "foo".
  if (operands.size() > expected) usageError(options, "unerwartetes Argument: " + operands[expected]);

  UserCall call;
  if (!roleText.empty()) {
    if (sub->word != "add") usageError(options, "-role gilt nur für rovelog user add");
    const auto role = access::parseRole(roleText);
    if (!role) usageError(options, "ungültige Rolle für -role: \"" + roleText + "\" (viewer oder admin)");
    call.role = *role;
  }
  if (sub->takesName) {
    call.name = operands[1];
    if (auto problem = access::accountNameProblem(call.name)) failWith(*problem);
  }

  const std::string dbPath = databasePath(configPath, dbOption);
  struct stat st {};
  // Only a file path can be looked up with stat, so a PostgreSQL URI skips this and a missing
  // database shows up in OpenStore instead.
  if (!sub->createsDatabase && !isPostgresURI(dbPath) && ::stat(dbPath.c_str(), &st) != 0)
    failWith("Datenbank nicht gefunden: " + dbPath);
  auto store = OpenStore(dbPath);
  if (!store) failWith("Datenbank konnte nicht geöffnet werden: " + store.error().message);
  sub->run(**store, call);
  static_cast<void>((*store)->Close());  // everything is committed; a failed close changes no output
}

}  // namespace rovelog
