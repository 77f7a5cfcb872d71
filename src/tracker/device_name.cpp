#include "tracker/device_name.hpp"

#include "base/utf8.hpp"

namespace rovelog {
namespace {

// C0, DEL and C1: a name shows on one line of a page, a file or a terminal.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::optional<std::string> deviceNameFault(std::string_view name) {
  if (name.empty()) return "der Name ist leer";
  if (!base::isValidUTF8(name)) return "der Name ist kein gültiges UTF-8";
  std::size_t count = 0;
  bool control = false;
  base::walkUTF8(
      name,
      [&](unsigned char b) {
        ++count;
        control = control || isControl(b);
      },
      [&](const base::UTF8Char& c, std::string_view) {
        ++count;
        control = control || isControl(c.cp);
      });
  if (control) return "der Name enthält Steuerzeichen";
  if (count > kMaxDeviceNameChars)
    return "der Name ist länger als " + std::to_string(kMaxDeviceNameChars) + " Zeichen";
  return std::nullopt;
}

}  // namespace rovelog
