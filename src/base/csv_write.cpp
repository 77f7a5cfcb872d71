#include "base/csv_write.hpp"

#include "base/utf8.hpp"

namespace base {

void appendCSVField(std::string& out, std::string_view field) {
  std::string valid;
  if (!isValidUTF8(field)) {
    valid = toValidUTF8(field);
    field = valid;
  }
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace base
