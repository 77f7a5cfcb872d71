#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// What parsing the command line came to.
struct OptionParse {
  enum class Outcome { Parsed, Help, Failed };

  Outcome outcome = Outcome::Parsed;
  // What belongs on standard error: nothing after `parsed`, the listing after
  // `help`, the error line and the listing after `failed`.
  std::string diagnostic;

  bool ok() const { return outcome == Outcome::Parsed; }
  // 0 for parsed and help, 2 for failed.
  int exitStatus() const;
};

// The options of one command: text and integer options with defaults and help
// texts. Options are written -name or --name, with the value as the next argument
// or joined as -name=value. Parsing stops at the first argument that is no option
// (a lone "-" included) and after a lone "--"; what follows is left in rest().
// -h and -help ask for the listing unless the command defines them itself.
class OptionSet {
 public:
  explicit OptionSet(std::string command);

  // Defines an option and returns its value, which holds the default until
  // parse() sets it. The reference stays valid as long as the set. Each name
  // is defined once.
  const std::string& addString(std::string name, std::string defaultValue, std::string help);
  const std::int64_t& addInt(std::string name, std::int64_t defaultValue, std::string help);
  // A switch, off by default: -name turns it on; -name=false (or 0, f, F,
  // FALSE, False) off, -name=true (1, t, T, TRUE, True) on. It never takes
  // the next argument as its value.
  const bool& addBool(std::string name, std::string help);

  OptionParse parse(const std::vector<std::string>& args);

  // parse(), and on help or failure: the diagnostic on standard error and the
  // process ends with its exit status.
  void parseOrExit(const std::vector<std::string>& args);

  // "Usage of <command>:" and every option in name order, with help and default.
  std::string listing() const;

  // The arguments after the options (after a lone "--" when there was one).
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  enum class Kind { Text, Integer, Boolean };
  struct Option {
    Kind kind;
    std::string help;
    std::string text;
    std::int64_t integer = 0;
    bool flag = false;
    std::string defaultText;
    std::int64_t defaultInteger = 0;
  };

  // The option `name`, made with `kind` and `help` unless it exists; and
  // whether it was made now.
  std::pair<Option&, bool> addOption(std::string name, Kind kind, std::string help);
  // One error message of the option syntax, with the listing after it.
  OptionParse failure(std::string message) const;

  std::string command_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> rest_;
};

}  // namespace base
