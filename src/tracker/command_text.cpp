#include "tracker/command_text.hpp"

#include <cctype>

#include "base/json.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"

namespace rovelog {
namespace {

bool startsWithCaseless(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

}  // namespace

std::optional<std::string> commandTextFault(std::string_view text) {
  if (text.empty()) return "der Befehl ist leer";
  if (text.size() > kMaxCommandTextBytes)
    return "der Befehl ist länger als " + std::to_string(kMaxCommandTextBytes) + " Bytes";
  if (!base::isValidUTF8(text)) return "der Befehl ist kein gültiges UTF-8";
  bool printable = true;
  base::walkUTF8(
      text, [&](unsigned char b) { printable = printable && base::isPrintable(b); },
      [&](const base::UTF8Char& c, std::string_view) { printable = printable && base::isPrintable(c.cp); });
  if (!printable) return "der Befehl enthält Steuerzeichen oder nicht druckbare Zeichen";
  return std::nullopt;
}

std::string commandPayload(std::string_view text) {
  std::string out = "{\"CMD\":";
  base::json::appendString(out, text);
  out += '}';
  return out;
}

std::optional<std::string> commandAnswerText(std::string_view payload) {
  // Cheap refusal first: every record payload of the tracker passes here.
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || payload[first] != '{') return std::nullopt;
  if (payload.find("\"RSP\"") == std::string_view::npos) return std::nullopt;
  auto doc = base::json::Document::parse(payload);
  if (!doc || !doc->root().isObject()) return std::nullopt;
  auto rsp = doc->root().find("RSP");
  if (!rsp || !rsp->isString()) return std::nullopt;
  return rsp->string();
}

bool commandNeedsConfirmation(std::string_view text) {
  return startsWithCaseless(text, "setdigout") || startsWithCaseless(text, "setparam");
}

}  // namespace rovelog
