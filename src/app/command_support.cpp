#include "app/command_support.hpp"

#include <cstdlib>

#include "config/config.hpp"

namespace rovelog {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace

void writeTo(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

void failWith(std::string_view line) {
  std::string text(line);
  text += '\n';
  writeTo(stderr, text);
  std::exit(kExitFailure);
}

void usageError(const base::OptionSet& options, std::string_view line) {
  std::string text(line);
  text += '\n';
  text += options.listing();
  writeTo(stderr, text);
  std::exit(kExitUsage);
}

void usageError(std::string_view line, std::string_view usage) {
  std::string text(line);
  text += '\n';
  text += usage;
  writeTo(stderr, text);
  std::exit(kExitUsage);
}

void argumentError(std::string_view line) { usageError(line, {}); }

std::string databasePath(const std::string& configPath, const std::string& dbOption) {
  if (!dbOption.empty()) return dbOption;
  auto cfg = LoadConfig(configPath);
  if (!cfg) failWith(cfg.error().message);
  return cfg->Database;
}

std::vector<std::string> operandsOf(base::OptionSet& options, const std::vector<std::string>& args) {
  std::vector<std::string> operands;
  options.parseOrExit(args);
  while (!options.rest().empty()) {
    operands.push_back(options.rest().front());
    options.parseOrExit(std::vector<std::string>(options.rest().begin() + 1, options.rest().end()));
  }
  return operands;
}

}  // namespace rovelog
