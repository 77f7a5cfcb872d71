#include "base/options.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/int_syntax.hpp"
#include "base/quote.hpp"

namespace base {
namespace {

constexpr int kExitHelp = 0;
constexpr int kExitUsage = 2;

// Help texts may span lines; every further line keeps the indentation.
std::string indentHelp(std::string_view help) {
  std::string out;
  for (const char c : help) {
    out.push_back(c);
    if (c == '\n') out += "    \t";
  }
  return out;
}

// The spellings of a switch's value.
std::optional<bool> parseFlag(std::string_view value) {
  for (const std::string_view on : {"1", "t", "T", "TRUE", "true", "True"})
    if (value == on) return true;
  for (const std::string_view off : {"0", "f", "F", "FALSE", "false", "False"})
    if (value == off) return false;
  return std::nullopt;
}

}  // namespace

int OptionParse::exitStatus() const { return outcome == Outcome::Failed ? kExitUsage : kExitHelp; }

OptionSet::OptionSet(std::string command) : command_(std::move(command)) {}

std::pair<OptionSet::Option&, bool> OptionSet::addOption(std::string name, Kind kind, std::string help) {
  auto [it, inserted] = options_.try_emplace(std::move(name));
  if (inserted) {
    it->second.kind = kind;
    it->second.help = std::move(help);
  }
  return {it->second, inserted};
}

const std::string& OptionSet::addString(std::string name, std::string defaultValue, std::string help) {
  auto [opt, added] = addOption(std::move(name), Kind::Text, std::move(help));
  if (added) {
    opt.text = defaultValue;
    opt.defaultText = std::move(defaultValue);
  }
  return opt.text;
}

const std::int64_t& OptionSet::addInt(std::string name, std::int64_t defaultValue, std::string help) {
  auto [opt, added] = addOption(std::move(name), Kind::Integer, std::move(help));
  if (added) {
    opt.integer = defaultValue;
    opt.defaultInteger = defaultValue;
  }
  return opt.integer;
}

const bool& OptionSet::addBool(std::string name, std::string help) {
  return addOption(std::move(name), Kind::Boolean, std::move(help)).first.flag;
}

OptionParse OptionSet::failure(std::string message) const {
  message.push_back('\n');
  message += listing();
  return {OptionParse::Outcome::Failed, std::move(message)};
}

OptionParse OptionSet::parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  const auto finish = [&](OptionParse result) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return result;
  };
  while (next < args.size()) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return finish(failure("bad flag syntax: " + std::string(arg)));
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "h" || name == "help") return finish({OptionParse::Outcome::Help, listing()});
      return finish(failure("flag provided but not defined: -" + std::string(name)));
    }
    Option& opt = it->second;
    if (opt.kind == Kind::Boolean) {
      const auto flag = hasValue ? parseFlag(value) : std::optional<bool>(true);
      if (!flag)
        return finish(failure("invalid boolean value " + quoted(value) + " for -" + std::string(name) +
                              ": parse error"));
      opt.flag = *flag;
      continue;
    }
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return finish(failure("flag needs an argument: -" + std::string(name)));

    if (opt.kind == Kind::Text) {
      opt.text = value;
      continue;
    }
    const auto number = parseInt64(value);
    if (!number) {
      return finish(failure("invalid value " + quoted(value) + " for flag -" + std::string(name) + ": " +
                            std::string(intSyntaxErrorText(number.error()))));
    }
    opt.integer = *number;
  }
  return finish({});
}

void OptionSet::parseOrExit(const std::vector<std::string>& args) {
  const OptionParse result = parse(args);
  if (result.ok()) return;
  // Buffered standard output goes first, so that it does not appear after the diagnostic.
  // Requested help also goes to stderr, but exits with 0.
  std::fflush(stdout);
  std::fwrite(result.diagnostic.data(), 1, result.diagnostic.size(), stderr);
  std::fflush(stderr);
  std::exit(result.exitStatus());
}

std::string OptionSet::listing() const {
  std::string out = "Usage of " + command_ + ":\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name;
    if (opt.kind == Kind::Text) out += " string";
    if (opt.kind == Kind::Integer) out += " int";
    out += "\n    \t";
    out += indentHelp(opt.help);
    if (opt.kind == Kind::Text && !opt.defaultText.empty()) out += " (default " + quoted(opt.defaultText) + ")";
    if (opt.kind == Kind::Integer && opt.defaultInteger != 0)
      out += " (default " + std::to_string(opt.defaultInteger) + ")";
    out.push_back('\n');
  }
  return out;
}

}  // namespace base
